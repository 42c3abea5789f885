#include "spool/spool_message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "test_support.h"

namespace spoolpacer {
namespace {

using testing::exists;
using testing::readFile;
using testing::setAge;
using testing::TempDir;
using testing::writeFile;

ByteBuffer bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct Classified {
  std::string path;
  MessageKind kind;
  std::string body;
};

TEST(SpoolMessageTest, ClassifiesFileNames) {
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
  EXPECT_THROW(SpoolMessage(""), std::out_of_range);
}

struct Stripped {
  std::string name;
  std::string in;
  std::string out;
};

TEST(SpoolMessageTest, StripsTheFirstMarkerLine) {
  using namespace std::string_literals;
  const Stripped cases[] = {
      {"middle line", "A: 1\r\ndecludeWt: x\r\nB: 2\r\n", "A: 1\r\nB: 2\r\n"},
      {"only the first of two", "decludeWt: 1\r\nA\r\ndecludeWt: 2\r\n", "A\r\ndecludeWt: 2\r\n"},
      {"joins the text before it", "X-decludeWt: 5\r\nY: 6\r\n", "X-Y: 6\r\n"},
      {"needs the space", "decludeWt:5\r\nA\r\n", "decludeWt:5\r\nA\r\n"},
      {"case-sensitive", "DecludeWt: 5\r\nA\r\n", "DecludeWt: 5\r\nA\r\n"},
      {"at the first byte", "decludeWt: 0\r\n", ""},
      {"after NUL bytes", "\0\0A\r\ndecludeWt: 1\r\nB\r\n"s, "\0\0A\r\nB\r\n"s},
      {"NUL inside the line", "decludeWt: \0\r\nB\r\n"s, "B\r\n"},
      {"bare LF, CR LF later", "decludeWt: 1\nA\r\nB\r\n", "B\r\n"},
      {"bare LF, no CR LF after", "A\r\ndecludeWt: 1\nB\n", "A\r\nB\n"},
      {"no line end at all", "decludeWt: 1", ""},
      {"CR LF before the marker only", "A\r\ndecludeWt: 1", "A\r\n"},
      {"no marker", "A\r\nB\r\n", "A\r\nB\r\n"},
      {"empty", "", ""},
  };
  for (const Stripped& c : cases) {
    ByteBuffer buffer = bytes(c.in);
    stripDecludeHeader(buffer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), c.out) << c.name;
  }
}

TEST(SpoolMessageTest, DestinationAndTemporaryNames) {
  EXPECT_EQ(destinationFor("/out", "/in/X.hdr"), "/out/X.hdr");
  EXPECT_EQ(destinationFor("/out/", "/in/X.hdr"), "/out//X.hdr");
  EXPECT_EQ(destinationFor("", "/in/X.hdr"), "/X.hdr");
  EXPECT_EQ(destinationFor("out", "in/Qa7.smd"), "out/Qa7.smd");
  EXPECT_EQ(temporaryFor("/out/X.hdr"), "/out/.X.hdr.tmp");
  EXPECT_EQ(temporaryFor("/out/qa7.smd"), "/out/.qa7.smd.tmp");
  // The temporary must never look like the start of a message to a scan.
  for (const char* name : {"/out/X.hdr", "/out/qa7.smd", "/out/Qa7.smd"}) {
    EXPECT_FALSE(SpoolMessage(temporaryFor(name)).isMessage()) << name;
  }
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
  const Age cases[] = {
      {30 * 60 + 59, 30, false}, {31 * 60, 30, true}, {59, 0, false},   {60, 0, true},
      {-3600, 0, false},         {-59, -1, true},     {-60, -1, false}, {0, 0, false},
  };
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
  boost::filesystem::last_write_time(header, std::time(nullptr) - 2'200'000'000L);
  EXPECT_TRUE(message.isEligible(35'791'393)) << "INT32_MAX seconds is 35791394 minutes";
  EXPECT_FALSE(message.isEligible(35'791'394));
  boost::filesystem::last_write_time(header, std::time(nullptr) + 2'200'000'000L);
  EXPECT_TRUE(message.isEligible(INT32_MIN));
  EXPECT_FALSE(message.isEligible(-35'791'394));
}

TEST(SpoolMessageTest, AgeOfVanishedHeaderThrowsAndNoneNeverLooks) {
  TempDir dir;
  EXPECT_THROW(SpoolMessage(dir / "gone.hdr").isEligible(0), boost::filesystem::filesystem_error);
  EXPECT_FALSE(SpoolMessage(dir / "gone.txt").isEligible(-1000));
}

class MoveTest : public ::testing::Test {
 protected:
  TempDir in;
  TempDir out;
};

TEST_F(MoveTest, MovesAHeaderBodyPairStrippingTheMarker) {
  writeFile(in / "X.hdr", "A: 1\r\ndecludeWt: 9\r\nB: 2\r\n");
  writeFile(in / "X.eml", "body decludeWt: stays\r\n");
  writeFile(out / "X.eml", "an older, longer file to be replaced entirely");
  SpoolMessage message(in / "X.hdr");
  message.moveTo(out.path());
  EXPECT_EQ(readFile(out / "X.hdr"), "A: 1\r\nB: 2\r\n");
  EXPECT_EQ(readFile(out / "X.eml"), "body decludeWt: stays\r\n");
  EXPECT_FALSE(exists(in / "X.hdr"));
  EXPECT_FALSE(exists(in / "X.eml"));
  EXPECT_EQ(testing::listDirectory(out.path()), (std::vector<std::string>{"X.eml", "X.hdr"}));
  EXPECT_TRUE(message.getHeaderBytes().empty());
  EXPECT_TRUE(message.getBodyBytes().empty());
}

TEST_F(MoveTest, MovesAQueueDataPairUnchanged) {
  using namespace std::string_literals;
  const std::string control = "decludeWt: kept\r\n\0binary"s;
  writeFile(in / "Qa7.smd", control);
  writeFile(in / "da7.smd", "");
  SpoolMessage(in / "Qa7.smd").moveTo(out.path());
  EXPECT_EQ(readFile(out / "Qa7.smd"), control);
  EXPECT_EQ(readFile(out / "da7.smd"), "");
  EXPECT_TRUE(testing::listDirectory(in.path()).empty());
}

TEST_F(MoveTest, ReplacesALeftoverTemporaryWithoutFollowingIt) {
  writeFile(in / "X.hdr", "h");
  writeFile(in / "X.eml", "b");
  TempDir elsewhere;
  writeFile(elsewhere / "victim", "untouched");
  writeFile(out / ".X.hdr.tmp", "crash leftover");
  ASSERT_EQ(symlink((elsewhere / "victim").c_str(), (out / ".X.eml.tmp").c_str()), 0);
  SpoolMessage(in / "X.hdr").moveTo(out.path());
  EXPECT_EQ(readFile(elsewhere / "victim"), "untouched");
  EXPECT_EQ(readFile(out / "X.eml"), "b");
  EXPECT_EQ(testing::listDirectory(out.path()), (std::vector<std::string>{"X.eml", "X.hdr"}));
}

TEST_F(MoveTest, UnreadableSourcesLeaveEverythingInPlace) {
  struct Fault {
    std::string name;
    void (*prepare)(const TempDir& in);
    std::string file;
    std::string reason;
  };
  const Fault faults[] = {
      {"body missing", [](const TempDir& in) { writeFile(in / "X.hdr", "h"); }, "X.eml",
       "No such file or directory"},
      {"body is a directory",
       [](const TempDir& in) {
         writeFile(in / "X.hdr", "h");
         boost::filesystem::create_directory(in / "X.eml");
       },
       "X.eml", "Is a directory"},
      {"body is a FIFO",
       [](const TempDir& in) {
         writeFile(in / "X.hdr", "h");
         mkfifo((in / "X.eml").c_str(), 0600);
       },
       "X.eml", "Not a regular file"},
      {"header vanished", [](const TempDir& in) { writeFile(in / "X.eml", "b"); }, "X.hdr",
       "No such file or directory"},
  };
  for (const Fault& fault : faults) {
    TempDir source;
    fault.prepare(source);
    const auto before = testing::listDirectory(source.path());
    SpoolMessage message(source / "X.hdr");
    try {
      message.moveTo(out.path());
      ADD_FAILURE() << fault.name << ": moved";
    } catch (const UnreadableFile& error) {
      EXPECT_EQ(std::string(error.what()),
                "Cannot read " + (source / fault.file) + ": " + fault.reason)
          << fault.name;
    }
    EXPECT_EQ(testing::listDirectory(source.path()), before) << fault.name;
    EXPECT_TRUE(testing::listDirectory(out.path()).empty()) << fault.name;
    EXPECT_TRUE(message.getHeaderBytes().empty()) << fault.name;
  }
}

TEST_F(MoveTest, UnwritableOutputDeletesNoSource) {
  writeFile(in / "X.hdr", "decludeWt: 1\r\nA\r\n");
  writeFile(in / "X.eml", "b");
  writeFile(out / "plain-file", "");
  struct Fault {
    std::string directory;
    std::string what;
  };
  const Fault faults[] = {
      {out / "missing",
       "Cannot write " + out.path() + "/missing/.X.eml.tmp: No such file or directory"},
      {out / "plain-file",
       "Cannot write " + out.path() + "/plain-file/.X.eml.tmp: Not a directory"},
  };
  for (const Fault& fault : faults) {
    try {
      SpoolMessage(in / "X.hdr").moveTo(fault.directory);
      ADD_FAILURE() << fault.directory << ": moved";
    } catch (const std::system_error& error) {
      EXPECT_EQ(std::string(error.what()), fault.what);
    }
    EXPECT_EQ(readFile(in / "X.hdr"), "decludeWt: 1\r\nA\r\n");
    EXPECT_EQ(readFile(in / "X.eml"), "b");
  }
  EXPECT_EQ(testing::listDirectory(out.path()), (std::vector<std::string>{"plain-file"}));
}

TEST_F(MoveTest, ASourceAlreadyGoneIsNoErrorWhenDeleting) {
  writeFile(in / "X.hdr", "h");
  SpoolMessage message(in / "X.hdr");
  message.removeSources();
  EXPECT_FALSE(exists(in / "X.hdr")) << "the header goes even though the body was missing";
}

}  // namespace
}  // namespace spoolpacer
