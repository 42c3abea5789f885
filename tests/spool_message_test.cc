#include "spool/spool_message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include <filesystem>

#include "test_support.h"

namespace spoolpacer {
namespace {

using testing::exists;
using testing::readFile;
using testing::setAge;
using testing::TempDir;
using testing::writeFile;
using testing::writeSettledFile;

// For a name that is no message, kind is None and body is empty; the header path must then be
// empty too.
struct Classified {
  std::string path;
  MessageKind kind;
  std::string body;
};

TEST(SpoolMessageTest, ClassifiesFileNames) {
  // Suffixes match in lower case only, while a queue header may begin with Q or q and its body
  // begins with a small d either way. Only the last part of the path counts, so q.dir keeps its q.
  // A body's name is never a message by itself.
  const Classified cases[] = {
      {"IN/X.hdr", MessageKind::HeaderBody, "IN/X.eml"},
      {"IN/X.eml", MessageKind::None, ""},
      {"IN/X.HDR", MessageKind::None, ""},
      {"IN/X.hdr.bak", MessageKind::None, ""},
      {"IN/Qa7.smd", MessageKind::QueueData, "IN/da7.smd"},
      {"IN/qa7.smd", MessageKind::QueueData, "IN/da7.smd"},
      {"IN/da7.smd", MessageKind::None, ""},
      {"IN/a7.smd", MessageKind::None, ""},
      {"IN/qa7.SMD", MessageKind::None, ""},
      {"IN/q1.hdr", MessageKind::HeaderBody, "IN/q1.eml"},
      {"qa7.smd", MessageKind::QueueData, "da7.smd"},
      {"IN/q.dir/qa7.smd", MessageKind::QueueData, "IN/q.dir/da7.smd"},
      {".hdr", MessageKind::HeaderBody, ".eml"},
  };
  for (const Classified& c : cases) {
    const SpoolMessage message(c.path);
    EXPECT_EQ(message.getKind(), c.kind) << c.path;
    EXPECT_EQ(message.getBodyPath(), c.body) << c.path;
    EXPECT_EQ(message.getHeaderPath(), c.kind == MessageKind::None ? "" : c.path) << c.path;
    EXPECT_EQ(message.isMessage(), c.kind != MessageKind::None) << c.path;
  }
}

TEST(SpoolMessageTest, EmptyFileNameIsRejected) {
  // An empty path is not classed as None like other names that do not fit: the constructor throws.
  EXPECT_THROW(SpoolMessage(""), std::out_of_range);
}

TEST(SpoolMessageTest, DestinationNames) {
  EXPECT_EQ(destinationFor("/out", "/in/X.hdr"), "/out/X.hdr");
  // The directory, a slash and the file name are simply joined. A trailing slash is therefore
  // doubled, which the system reads as one, and an empty directory gives a path at the root.
  EXPECT_EQ(destinationFor("/out/", "/in/X.hdr"), "/out//X.hdr");
  EXPECT_EQ(destinationFor("", "/in/X.hdr"), "/X.hdr");
  EXPECT_EQ(destinationFor("out", "in/Qa7.smd"), "out/Qa7.smd");
}

TEST(SpoolMessageTest, AgeThresholdIsDelayPlusOneWholeMinute) {
  TempDir dir;
  const std::string header = dir / "X.hdr";
  writeFile(header, "h");
  struct Age {
    long seconds;
    std::int32_t delay;
    bool eligible;
  };
  // The age is cut to whole minutes and must be greater than the delay. 1859 seconds is 30
  // minutes, not more than 30; 1860 is 31. Cutting goes toward zero: -59 seconds becomes 0, which
  // is greater than -1, while -60 becomes -1, which is not.
  const Age cases[] = {
      {30 * 60 + 59, 30, false}, {31 * 60, 30, true}, {59, 0, false},   {60, 0, true},
      {-3600, 0, false},         {-59, -1, true},     {-60, -1, false}, {0, 0, false},
  };
  // One object serves all the cases while the file's time changes under it, so isEligible() has to
  // read the time anew on each call.
  const SpoolMessage message(header);
  for (const Age& c : cases) {
    setAge(header, c.seconds);
    EXPECT_EQ(message.isEligible(c.delay), c.eligible)
        << "age " << c.seconds << "s, delay " << c.delay;
  }
}

TEST(SpoolMessageTest, AgeSaturatesForTimesFarAway) {
  TempDir dir;
  const std::string header = dir / "X.hdr";
  writeFile(header, "h");
  const SpoolMessage message(header);
  // About 68 years in the past: more seconds than a signed 32-bit count holds.
  setAge(header, 2'200'000'000L);
  EXPECT_TRUE(message.isEligible(35'791'393)) << "INT32_MAX seconds is 35791394 minutes";
  // Uncapped, 2,200,000,000 seconds would be 36,666,666 minutes and pass. Held at INT32_MAX it is
  // 35,791,394, which is not greater than the delay.
  EXPECT_FALSE(message.isEligible(35'791'394));
  setAge(header, -2'200'000'000L);
  EXPECT_TRUE(message.isEligible(INT32_MIN));
  // Ahead of the clock the age stops at INT32_MIN seconds, or -35,791,394 minutes. A count that
  // wrapped around would be a large positive one and pass.
  EXPECT_FALSE(message.isEligible(-35'791'394));
}

TEST(SpoolMessageTest, VanishedHeaderIsNotEligibleAndNoneNeverLooks) {
  TempDir dir;
  // With a delay of -1000 even a file dated hours ahead would pass, so it is not the age that
  // gives false here. The cases are a missing file, a missing directory, a plain file used as a
  // directory, and a name that is no message.
  EXPECT_FALSE(SpoolMessage(dir / "gone.hdr").isEligible(-1000));
  EXPECT_FALSE(SpoolMessage(dir / "no-such-dir/gone.hdr").isEligible(-1000));
  writeFile(dir / "file", "");
  EXPECT_FALSE(SpoolMessage(dir / "file/gone.hdr").isEligible(-1000));
  EXPECT_FALSE(SpoolMessage(dir / "gone.txt").isEligible(-1000));
}

// Owner changes need root; the CI machine runs the tests as root.
constexpr uid_t kNobody = 65534;

// A skip in SetUp() keeps the test body from running, so without root none of these tests touches
// a file. Each test gets its own empty pair of directories.
class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  }

  TempDir in;
  TempDir out;
};

TEST_F(MoveTest, MovesAHeaderBodyPairStrippingTheMarker) {
  writeSettledFile(in / "X.hdr", "A: 1\r\ndecludeWt: 9\r\nB: 2\r\n");
  writeSettledFile(in / "X.eml", "body decludeWt: stays\r\n");
  SpoolMessage message(in / "X.hdr");
  message.moveTo(out.path());
  EXPECT_EQ(readFile(out / "X.hdr"), "A: 1\r\nB: 2\r\n");
  EXPECT_EQ(readFile(out / "X.eml"), "body decludeWt: stays\r\n");
  EXPECT_FALSE(exists(in / "X.hdr"));
  EXPECT_FALSE(exists(in / "X.eml"));
  EXPECT_EQ(testing::listDirectory(out.path()), (std::vector<std::string>{"X.eml", "X.hdr"}));
}

TEST_F(MoveTest, MovesAQueueDataPairUnchanged) {
  using namespace std::string_literals;
  // The s suffix keeps the text beyond the zero byte, where a plain literal would end. The marker
  // line must survive too, since it is taken out of .hdr headers but not out of queue pairs.
  const std::string control = "decludeWt: kept\r\n\0binary"s;
  writeSettledFile(in / "Qa7.smd", control);
  // An empty body is still a body: it has to arrive as an empty file.
  writeSettledFile(in / "da7.smd", "");
  SpoolMessage(in / "Qa7.smd").moveTo(out.path());
  EXPECT_EQ(readFile(out / "Qa7.smd"), control);
  EXPECT_EQ(readFile(out / "da7.smd"), "");
  EXPECT_TRUE(testing::listDirectory(in.path()).empty());
}

TEST_F(MoveTest, UnreadableSourcesLeaveEverythingInPlace) {
  // prepare builds the faulty pair, file is the half that the error must name, and reason is the
  // end of its text.
  struct Fault {
    std::string name;
    void (*prepare)(const TempDir& in);
    std::string file;
    std::string reason;
  };
  const Fault faults[] = {
      {"body missing", [](const TempDir& in) { writeSettledFile(in / "X.hdr", "h"); }, "X.eml",
       "No such file or directory"},
      {"body is a directory",
       [](const TempDir& in) {
         writeSettledFile(in / "X.hdr", "h");
         std::filesystem::create_directory(in / "X.eml");
       },
       "X.eml", "Is a directory"},
      {"body is a FIFO",
       [](const TempDir& in) {
         writeSettledFile(in / "X.hdr", "h");
         mkfifo((in / "X.eml").c_str(), 0600);
       },
       "X.eml", "Not a regular file"},
      {"header vanished", [](const TempDir& in) { writeSettledFile(in / "X.eml", "b"); }, "X.hdr",
       "No such file or directory"},
      {"body links to a file of another owner",
       [](const TempDir& in) {
         writeSettledFile(in / "X.hdr", "h");
         writeSettledFile(in / "secret", "s");
         EXPECT_EQ(symlink((in / "secret").c_str(), (in / "X.eml").c_str()), 0);
         // lchown() changes the link and not its target, so the link belongs to kNobody and the
         // file behind it to root.
         EXPECT_EQ(lchown((in / "X.eml").c_str(), kNobody, kNobody), 0);
       },
       "X.eml", "Symbolic link and its target have different owners"},
      {"header links to a file of another owner",
       [](const TempDir& in) {
         writeSettledFile(in / "X.eml", "b");
         writeSettledFile(in / "secret", "s");
         EXPECT_EQ(symlink((in / "secret").c_str(), (in / "X.hdr").c_str()), 0);
         EXPECT_EQ(lchown((in / "X.hdr").c_str(), kNobody, kNobody), 0);
       },
       "X.hdr", "Symbolic link and its target have different owners"},
  };
  for (const Fault& fault : faults) {
    TempDir source;
    fault.prepare(source);
    // Taken after prepare() and before the move, so the comparison below shows whatever the failed
    // move added or removed.
    const auto before = testing::listDirectory(source.path());
    SpoolMessage message(source / "X.hdr");
    try {
      message.moveTo(out.path());
      // Reached only if moveTo() did not throw. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << fault.name << ": moved";
    } catch (const UnreadableFile& error) {
      EXPECT_EQ(std::string(error.what()),
                "Cannot read " + (source / fault.file) + ": " + fault.reason)
          << fault.name;
    }
    EXPECT_EQ(testing::listDirectory(source.path()), before) << fault.name;
    EXPECT_TRUE(testing::listDirectory(out.path()).empty()) << fault.name;
  }
}

TEST_F(MoveTest, UnwritableOutputDeletesNoSource) {
  writeSettledFile(in / "X.hdr", "decludeWt: 1\r\nA\r\n");
  writeSettledFile(in / "X.eml", "b");
  writeFile(out / "plain-file", "");
  struct Fault {
    std::string directory;
    std::string reason;
  };
  // One directory does not exist and the other path is a plain file. The error names the output
  // directory, not a message file.
  const Fault faults[] = {
      {out / "missing", ": No such file or directory"},
      {out / "plain-file", ": Not a directory"},
  };
  for (const Fault& fault : faults) {
    try {
      SpoolMessage(in / "X.hdr").moveTo(fault.directory);
      ADD_FAILURE() << fault.directory << ": moved";
    } catch (const UnpublishedFile& error) {
      const std::string what = error.what();
      EXPECT_EQ(what, "Cannot keep messages in " + fault.directory + fault.reason);
    }
    // The marker is still there, so the header was not edited in place before the output proved
    // unusable.
    EXPECT_EQ(readFile(in / "X.hdr"), "decludeWt: 1\r\nA\r\n");
    EXPECT_EQ(readFile(in / "X.eml"), "b");
  }
  EXPECT_EQ(testing::listDirectory(out.path()), (std::vector<std::string>{"plain-file"}));
}

TEST_F(MoveTest, LinksAreFollowedWhenTheyAndTheirTargetsShareAnOwner) {
  writeSettledFile(in / "real-header", "decludeWt: 1\r\nA\r\n");
  writeSettledFile(in / "real-body", "b");
  // A relative link is resolved from the directory it lies in, and the body's link is absolute, so
  // both forms are covered. Root makes the links and the targets, so their owners agree.
  ASSERT_EQ(symlink("real-header", (in / "X.hdr").c_str()), 0);
  ASSERT_EQ(symlink((in / "real-body").c_str(), (in / "X.eml").c_str()), 0);
  SpoolMessage(in / "X.hdr").moveTo(out.path());
  EXPECT_EQ(readFile(out / "X.hdr"), "A\r\n");
  EXPECT_EQ(readFile(out / "X.eml"), "b");
  EXPECT_EQ(testing::listDirectory(in.path()),
            (std::vector<std::string>{"real-body", "real-header"}))
      << "the links go, their targets stay";
}

// A private message stays private: the output files get their sources'
// permissions and owners, whatever the mover's own umask and user are.
TEST_F(MoveTest, OutputKeepsTheSourcesOwnerAndPermissions) {
  writeSettledFile(in / "X.hdr", "h");
  writeSettledFile(in / "X.eml", "b");
  for (const char* name : {"X.hdr", "X.eml"}) {
    ASSERT_EQ(chown((in / name).c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(chmod((in / "X.hdr").c_str(), 0600), 0);
  ASSERT_EQ(chmod((in / "X.eml").c_str(), 0640), 0);
  // With no mask, a file created with wide permissions would keep them, so 0600 and 0640 can only
  // come from the sources. The mask belongs to the whole process and is put back right after the
  // move.
  const mode_t savedMask = umask(0);
  SpoolMessage(in / "X.hdr").moveTo(out.path());
  umask(savedMask);
  struct stat header {};
  struct stat body {};
  ASSERT_EQ(stat((out / "X.hdr").c_str(), &header), 0);
  ASSERT_EQ(stat((out / "X.eml").c_str(), &body), 0);
  // 07777 keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(header.st_mode & 07777, 0600u);
  EXPECT_EQ(header.st_uid, kNobody);
  EXPECT_EQ(header.st_gid, kNobody);
  EXPECT_EQ(body.st_mode & 07777, 0640u);
  EXPECT_EQ(body.st_uid, kNobody);
}

// A header whose body is gone is a message whose body is still to come,
// whatever the output holds: what the output holds proves nothing about
// where the header came from.
TEST_F(MoveTest, AHeaderWithoutItsBodyIsAMessageStillToCome) {
  // An empty publishedHeader means that the output gets no header file at all.
  struct Case {
    std::string name;
    std::string publishedHeader;
    bool publishedBody;
  };
  const Case cases[] = {
      {"the output holds it as the move would publish it", "A\r\n", true},
      {"the output holds another header", "A\r\nB\r\n", true},
      {"the output holds no body", "A\r\n", false},
      {"the output holds no header", "", true},
  };
  for (const Case& c : cases) {
    TempDir input;
    TempDir output;
    // Without its marker line this header becomes "A\r\n", just what the first case already has in
    // the output. Even that match must not lead the mover to take the message for one already
    // moved and delete the header.
    writeSettledFile(input / "X.hdr", "decludeWt: 1\r\nA\r\n");
    if (!c.publishedHeader.empty()) writeFile(output / "X.hdr", c.publishedHeader);
    if (c.publishedBody) writeFile(output / "X.eml", "b");
    const auto published = testing::listDirectory(output.path());
    // The error is the one for an unreadable source, as with any missing body, and the output
    // keeps the same names as before.
    EXPECT_THROW(SpoolMessage(input / "X.hdr").moveTo(output.path()), UnreadableFile) << c.name;
    EXPECT_TRUE(exists(input / "X.hdr")) << c.name;
    EXPECT_EQ(testing::listDirectory(output.path()), published) << c.name;
  }
}

}  // namespace
}  // namespace spoolpacer
