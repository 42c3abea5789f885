/*
 * Runs publish() and the handling of temporary files on real directories. Failures are brought
 * about by file systems derived from ForwardingFileSystem, which are never handed to publish():
 * such an object takes effect by being alive, so its scope decides which calls it serves. Most
 * checks end by listing the output directory, where a forgotten temporary would show up.
 */
#include "spool/prepared_file.h"
#include "spool/source_file.h"
#include "spool/temporary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <filesystem>

#include "forwarding_file_system.h"
#include "platform/platform.h"
#include "spool/spool_errors.h"
#include "spool/spool_message.h"
#include "test_support.h"

namespace spoolpacer {
namespace {

using testing::exists;
using testing::listDirectory;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The size is also the seed, so the bytes are the same in each run and a failure can be repeated.
std::string randomBytes(std::size_t size) {
  std::mt19937_64 rng(size);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// The number at the end of a temporary name.
unsigned long sequenceOf(const std::string& temporary) {
  // For ".spoolpacer-host-1-00000000000000aa-1.tmp" the last dash before ".tmp" stands in front of
  // the final 1, so the result is 1. Dashes earlier in the name do no harm.
  const auto end = temporary.rfind(".tmp");
  const auto start = temporary.rfind('-', end) + 1;
  return std::stoul(temporary.substr(start, end - start));
}

// The text of a temporary name before its sequence number.
std::string tagOf(const std::string& temporary) {
  // Keeps the directory and the final dash, so adding a number and ".tmp" gives a complete
  // temporary name again.
  return temporary.substr(0, temporary.rfind('-', temporary.rfind(".tmp")) + 1);
}

TEST(PublisherTest, TemporaryNamesAreFreshAndNeverAMessage) {
  const std::string first = temporaryIn("/out");
  const std::string second = temporaryIn("/out");
  EXPECT_TRUE(first.starts_with("/out/.spoolpacer-")) << first;
  EXPECT_NE(first.find("-" + std::to_string(getpid()) + "-"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with(".tmp")) << first;
  EXPECT_EQ(tagOf(second), tagOf(first));
  // Numbers rise by one with each call, which TakenTemporaryNamesAreLeftAlone uses to foretell the
  // names publish() will try.
  EXPECT_EQ(sequenceOf(second), sequenceOf(first) + 1);
  EXPECT_FALSE(SpoolMessage(first).isMessage());
}

class PublishTest : public ::testing::Test {
 protected:
  // Writes the input, publishes it under the same name and returns what then stands in the output.
  // With strip set, the decludeWt line is expected to be missing there.
  std::string publishFile(const std::string& name, const std::string& contents, bool strip) {
    writeFile(in / name, contents);
    SourceFile source(in / name);
    publish(source, out.path(), out / name, strip);
    return readFile(out / name);
  }

  TempDir in;
  TempDir out;
};

// Bodies larger than any buffer, by the kernel's copy and by the plain one.
TEST_F(PublishTest, LargeFilesArriveWholeByEveryPath) {
  // The extra 17 bytes make the size no multiple of a usual buffer size, so the last piece copied
  // is a partial one.
  const std::string big = randomBytes((3 << 20) + 17);
  EXPECT_EQ(publishFile("kernel", big, false), big);
  EXPECT_EQ(publishFile("stripped", "decludeWt: 1\r\n" + big, true), big);

  struct NoKernelCopy : testing::ForwardingFileSystem {
    // Refusing the copy as unsupported must make publish() fall back to reading and writing, not
    // fail. The object lives to the end of the test, so only the "plain" file below is affected.
    std::error_code copy(FileHandle, FileHandle, std::size_t, std::size_t&) override {
      return std::make_error_code(std::errc::not_supported);
    }
  } noKernelCopy;
  EXPECT_EQ(publishFile("plain", big, false), big);
  EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{"kernel", "plain", "stripped"}));
}

TEST_F(PublishTest, FailuresLeaveNoTemporaryAndPublishNothing) {
  // Both ways of getting data into a file fail, so the outcome does not depend on which one
  // publish() picks for a given strip value.
  struct DiskFillsUp : testing::ForwardingFileSystem {
    std::error_code copy(FileHandle, FileHandle, std::size_t, std::size_t&) override {
      return std::make_error_code(std::errc::no_space_on_device);
    }
    std::error_code write(FileHandle, const char*, std::size_t) override {
      return std::make_error_code(std::errc::no_space_on_device);
    }
  };
  for (const bool strip : {false, true}) {
    // Local to the loop body, so the full disk is gone before the shrinking source is tried below.
    DiskFillsUp full;
    writeFile(in / "X.eml", "body");
    SourceFile source(in / "X.eml");
    try {
      publish(source, out.path(), out / "X.eml", strip);
      ADD_FAILURE() << "published on a full disk";
    } catch (const UnpublishedFile& error) {
      // The error names the temporary, since that is the file being written when the space ran
      // out.
      EXPECT_TRUE(std::string(error.what()).ends_with(".tmp: No space left on device"))
          << error.what();
    }
    EXPECT_TRUE(listDirectory(out.path()).empty());
  }

  // A source cut short while it is read is not published as if whole,
  // even where no writer could be watched for.
  writeFile(in / "X.eml", randomBytes(4096));
  testing::UnwatchedFileSystem unwatched;
  SourceFile source(in / "X.eml");
  // The file is cut from 4096 to 100 bytes after SourceFile was built on it, so publish() finds
  // less than the source had. The fault lies with the input, hence UnreadableFile and not
  // UnpublishedFile.
  ASSERT_EQ(truncate((in / "X.eml").c_str(), 100), 0);
  try {
    publish(source, out.path(), out / "X.eml", false);
    ADD_FAILURE() << "published a file that shrank";
  } catch (const UnreadableFile& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot read " + (in / "X.eml") + ": File shrank while being read");
  }
  EXPECT_TRUE(listDirectory(out.path()).empty());
}

// Names another process may have taken, or someone planted, are passed
// over: never followed, never removed.
TEST_F(PublishTest, TakenTemporaryNamesAreLeftAlone) {
  TempDir elsewhere;
  writeFile(elsewhere / "victim", "untouched");
  const std::string last = temporaryIn(out.path());
  // If the name just drawn ends in 4, the planted ones end in 5 and 6. The first two tries of
  // publish() then meet a symbolic link and a regular file, and only the third name is free.
  const unsigned long next = sequenceOf(last) + 1;
  // tagOf() keeps the directory, which is dropped here because the planted names are joined to the
  // output path later.
  const std::string prefix = std::filesystem::path(tagOf(last)).filename().string();
  const std::string planted[] = {prefix + std::to_string(next) + ".tmp",
                                 prefix + std::to_string(next + 1) + ".tmp"};
  ASSERT_EQ(symlink((elsewhere / "victim").c_str(), (out / planted[0]).c_str()), 0);
  writeFile(out / planted[1], "another run's");
  EXPECT_EQ(publishFile("X.eml", "body", false), "body");
  EXPECT_EQ(readFile(elsewhere / "victim"), "untouched");
  EXPECT_EQ(readFile(out / planted[1]), "another run's");
  // Both planted entries remain and the temporary that publish() did use is gone.
  EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{planted[0], planted[1], "X.eml"}));
}

// Whose a temporary is, its name cannot prove; only what nobody holds
// open for writing is a leftover.
TEST_F(PublishTest, SweepRemovesOnlyTemporariesNobodyHolds) {
  const std::string held = ".spoolpacer-host-1-00000000000000aa-1.tmp";
  const std::string dead = ".spoolpacer-host-1-00000000000000bb-1.tmp";
  // A shorter form of name, with only a process id and a number; the sweep must remove this one as
  // well.
  const std::string older = ".spoolpacer-" + std::to_string(getpid()) + "-3.tmp";
  writeFile(in / "target", "not ours");
  {
    platform::FileHandle writing = platform::kNoFile;
    // This handle stays open through the first sweep, which is what protects the file; the one for
    // the dead name is closed at once.
    ASSERT_FALSE(platform::fileSystem().createExclusive(out / held, writing));
    platform::FileHandle ended = platform::kNoFile;
    ASSERT_FALSE(platform::fileSystem().createExclusive(out / dead, ended));
    ASSERT_FALSE(platform::fileSystem().close(ended));
    writeFile(out / older, "");
    // The link and the directory below have names that fit a temporary but are not regular files,
    // and the sweep must leave both.
    ASSERT_EQ(symlink((in / "target").c_str(), (out / ".spoolpacer-link.tmp").c_str()), 0);
    ASSERT_EQ(mkdir((out / ".spoolpacer-dir.tmp").c_str(), 0700), 0);
    // Ends in .tmp but lacks the .spoolpacer- prefix, so it is not the sweep's to remove.
    writeFile(out / ".X.hdr.tmp", "");
    writeFile(out / "X.hdr", "");
    sweepLeftoverTemporaries(out.path());
    EXPECT_EQ(listDirectory(out.path()),
              (std::vector<std::string>{".X.hdr.tmp", ".spoolpacer-dir.tmp", held,
                                        ".spoolpacer-link.tmp", "X.hdr"}));
    ASSERT_FALSE(platform::fileSystem().close(writing));
  }
  // With the handle closed, the same file that survived the first sweep is now a leftover.
  sweepLeftoverTemporaries(out.path());
  EXPECT_FALSE(exists(out / held)) << "its writer has let go";
  EXPECT_EQ(readFile(in / "target"), "not ours");
}

}  // namespace
}  // namespace spoolpacer
