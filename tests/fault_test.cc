// Faults on both sides of a move, with real parts where the machine allows:
// each must end the run or skip the message as documented, lose nothing, and
// leave a spool that the next run, once the fault is gone, moves completely.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <filesystem>

#include "app/options.h"
#include "spool/spool_mover.h"
#include "test_process.h"
#include "test_support.h"

namespace spoolpacer {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::listDirectory;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs as "nobody" need to create and delete files in both directories.
    fs::permissions(in.path(), fs::perms::all);
    fs::permissions(out.path(), fs::perms::all);
  }

  void TearDown() override {
    testing::reportFigure(std::string("fault ") +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name() + ": " +
                          std::to_string(faultsTried) + " tried, " + std::to_string(messagesLost) +
                          " messages lost");
  }

  void addPair(const std::string& stem, const std::string& body) {
    writeFile(in / (stem + ".eml"), body);
    writeFile(in / (stem + ".hdr"), "Subject: " + stem + "\r\ndecludeWt: 1\r\n");
    testing::setAge(in / (stem + ".hdr"), 120);
    testing::setAge(in / (stem + ".eml"), 120);
    stems.push_back(stem);
    bodies.push_back(body);
  }

  std::vector<std::string> args(const std::string& output) {
    return {"i=" + in.path(), "o=" + output, "d=0"};
  }

  // Every message added is whole in the output directory, nothing of it is
  // left in the input directory, and no temporary is left behind.
  void expectAllDelivered() {
    for (std::size_t i = 0; i < stems.size(); ++i) {
      const std::string& stem = stems[i];
      const bool whole = exists(out / (stem + ".hdr")) && exists(out / (stem + ".eml")) &&
                         readFile(out / (stem + ".hdr")) == "Subject: " + stem + "\r\n" &&
                         readFile(out / (stem + ".eml")) == bodies[i];
      if (!whole) ++messagesLost;
      EXPECT_TRUE(whole) << stem;
    }
    EXPECT_TRUE(listDirectory(in.path()).empty());
    for (const std::string& name : listDirectory(out.path())) EXPECT_NE(name.front(), '.') << name;
  }

  // Nothing of the spool moved: every source still in place.
  void expectInputUntouched() {
    std::vector<std::string> expected;
    for (const std::string& stem : stems) {
      expected.push_back(stem + ".eml");
      expected.push_back(stem + ".hdr");
    }
    std::sort(expected.begin(), expected.end());
    const auto actual = listDirectory(in.path());
    if (actual != expected) ++messagesLost;
    EXPECT_EQ(actual, expected);
  }

  TempDir in;
  TempDir out;
  std::vector<std::string> stems;
  std::vector<std::string> bodies;
  int faultsTried = 0;
  int messagesLost = 0;
};

TEST_F(FaultTest, BodyTooBigForTheOutputIsSkippedWhileSmallerOnesMove) {
  if (geteuid() != 0 || mount("tmpfs", out.path().c_str(), "tmpfs", 0, "size=1m,mode=0777") != 0) {
    GTEST_SKIP() << "this machine does not let the test mount a small filesystem";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{out.path()};
  ++faultsTried;
  writeFile(out / "filler", std::string(600 << 10, 'f'));
  addPair("big", std::string(500 << 10, 'b'));
  addPair("small1", std::string(100 << 10, '1'));
  addPair("small2", std::string(100 << 10, '2'));

  const testing::ProcessResult full = testing::runOneCycle(args(out.path()));
  EXPECT_EQ(full.out, "Queue: 3 Processed: 2\n");
  // Both spools are shared without the sticky bit: said once at start.
  const std::string shared =
      testing::unstickyWarning(in.path()) + testing::unstickyWarning(out.path());
  EXPECT_TRUE(
      full.err.starts_with(shared + "Warning: skipped message " + (in / "big.hdr") + ": Cannot "))
      << full.err;
  EXPECT_TRUE(full.err.ends_with(": No space left on device\n")) << full.err;
  EXPECT_EQ(std::count(full.err.begin(), full.err.end(), '\n'), 3) << full.err;
  EXPECT_EQ(listDirectory(in.path()), (std::vector<std::string>{"big.eml", "big.hdr"}));
  EXPECT_EQ(
      listDirectory(out.path()),
      (std::vector<std::string>{"filler", "small1.eml", "small1.hdr", "small2.eml", "small2.hdr"}))
      << "no temporary is left taking up the space";

  fs::remove(out / "filler");
  EXPECT_EQ(testing::runOneCycle(args(out.path())).out, "Queue: 1 Processed: 1\n");
  expectAllDelivered();
}

TEST_F(FaultTest, UnusableOutputDirectoryEndsTheRunAndLosesNothing) {
  addPair("a", "first");
  addPair("b", "second");
  struct Fault {
    std::string name;
    std::string reason;
    void (*make)(const std::string& path);
  };
  const Fault faults[] = {
      {"missing", "No such file or directory", [](const std::string&) {}},
      {"a-file", "Not a directory", [](const std::string& path) { writeFile(path, "x"); }},
      {"read-only", "Permission denied",
       [](const std::string& path) {
         fs::create_directory(path);
         chmod(path.c_str(), 0555);
       }},
  };
  for (const Fault& fault : faults) {
    ++faultsTried;
    const std::string output = out / fault.name;
    fault.make(output);
    // Unprivileged, so that a directory's permissions bite.
    const testing::ProcessResult result = testing::runOneCycle(args(output), true);
    EXPECT_EQ(result.exitStatus, 1) << fault.name;
    EXPECT_EQ(result.out, "") << fault.name;
    EXPECT_EQ(result.err, testing::unstickyWarning(in.path()) + "Cannot keep messages in " +
                              output + ": " + fault.reason);
    expectInputUntouched();
  }
  EXPECT_EQ(testing::runOneCycle(args(out.path())).out, "Queue: 2 Processed: 2\n");
  expectAllDelivered();
}

TEST_F(FaultTest, UnreadableMessagesAreSkippedWhileTheOthersMove) {
  addPair("good1", "one");
  addPair("nobody", "body to come");
  addPair("dir", "body to come");
  addPair("lockedHeader", "locked header's body");
  addPair("lockedBody", "locked body");
  addPair("good2", "two");
  fs::remove(in / "nobody.eml");
  fs::remove(in / "dir.eml");
  fs::create_directory(in / "dir.eml");
  chmod((in / "lockedHeader.hdr").c_str(), 0);
  chmod((in / "lockedBody.eml").c_str(), 0);
  faultsTried += 4;

  // As root the permissions would not bite; the run drops to "nobody".
  const testing::ProcessResult skipped = testing::runOneCycle(args(out.path()), true);
  EXPECT_EQ(skipped.out, "Queue: 6 Processed: 2\n");
  for (const std::string& expected : {
           "Cannot read " + (in / "nobody.eml") + ": No such file or directory\n",
           "Cannot read " + (in / "dir.eml") + ": Is a directory\n",
           "Cannot read " + (in / "lockedHeader.hdr") + ": Permission denied\n",
           "Cannot read " + (in / "lockedBody.eml") + ": Permission denied\n",
       }) {
    EXPECT_NE(skipped.err.find(expected), std::string::npos) << expected << "\nin\n" << skipped.err;
  }
  // And the two lines on the shared spools.
  EXPECT_EQ(std::count(skipped.err.begin(), skipped.err.end(), '\n'), 6) << skipped.err;
  EXPECT_EQ(listDirectory(out.path()),
            (std::vector<std::string>{"good1.eml", "good1.hdr", "good2.eml", "good2.hdr"}));
  EXPECT_EQ(listDirectory(in.path()),
            (std::vector<std::string>{"dir.eml", "dir.hdr", "lockedBody.eml", "lockedBody.hdr",
                                      "lockedHeader.eml", "lockedHeader.hdr", "nobody.hdr"}))
      << "the skipped pairs stay as they were";

  // The writer finishes the missing bodies and the operator fixes the rights.
  testing::writeSettledFile(in / "nobody.eml", "body to come");
  fs::remove(in / "dir.eml");
  testing::writeSettledFile(in / "dir.eml", "body to come");
  chmod((in / "lockedHeader.hdr").c_str(), 0644);
  chmod((in / "lockedBody.eml").c_str(), 0644);
  EXPECT_EQ(testing::runOneCycle(args(out.path()), true).out, "Queue: 4 Processed: 4\n");
  expectAllDelivered();
}

TEST_F(FaultTest, HeaderVanishingBeforeItsAgeTestIsNotEligible) {
  ++faultsTried;
  for (const char* stem : {"a", "b", "c", "d"}) addPair(stem, std::string("body ") + stem);
  Options options;
  options.inputDirectory = in.path();
  options.outputDirectory = out.path();
  options.delay = 0;
  std::string vanished;
  std::string saved;
  {
    testing::CapturedStream status(std::cout);
    testing::CapturedStream warnings(std::cerr);
    SpoolMover mover(options);
    mover.scan();
    // The last record's header goes between the scan and the age tests.
    vanished = mover.getQueue().back().getHeaderPath();
    saved = readFile(vanished);
    fs::remove(vanished);
    mover.processQueue();
    EXPECT_EQ(status.text(), "Queue: 4 Processed: 3\n");
    EXPECT_EQ(warnings.text(),
              testing::unstickyWarning(in.path()) + testing::unstickyWarning(out.path()));
  }

  // The writer puts the header back; the next run delivers it.
  writeFile(vanished, saved);
  testing::setAge(vanished, 120);
  EXPECT_EQ(testing::runOneCycle(args(out.path())).out, "Queue: 1 Processed: 1\n");
  expectAllDelivered();
}

// What an operator may get wrong, each refused before anything is published.
TEST_F(FaultTest, MisconfiguredRunsEndBeforeTouchingAnyMessage) {
  addPair("a", "first");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"same directory",
       {"i=" + in.path(), "o=" + in.path() + "/", "d=0"},
       "Input and output directory are the same: " + in.path() + "/"},
      {"same directory, relative",
       {"i=" + in.path(), "o=" + in.path() + "/../" + fs::path(in.path()).filename().string(),
        "d=0"},
       "Input and output directory are the same: " + in.path() + "/../" +
           fs::path(in.path()).filename().string()},
  };
  for (const Case& c : cases) {
    ++faultsTried;
    const testing::ProcessResult result = testing::runBinary(c.args);
    EXPECT_EQ(result.exitStatus, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    expectInputUntouched();
  }

  // An input directory this process may not remove from: publishing would
  // repeat after every restart.
  ++faultsTried;
  chmod(in.path().c_str(), 0555);
  const testing::ProcessResult readOnly = testing::runOneCycle(args(out.path()), true);
  chmod(in.path().c_str(), 0777);
  EXPECT_EQ(readOnly.exitStatus, 1);
  EXPECT_EQ(readOnly.out, "");
  EXPECT_EQ(readOnly.err, "Cannot remove messages from " + in.path() + ": Permission denied");
  expectInputUntouched();
  EXPECT_TRUE(listDirectory(out.path()).empty());

  EXPECT_EQ(testing::runOneCycle(args(out.path())).out, "Queue: 1 Processed: 1\n");
  expectAllDelivered();
}

TEST_F(FaultTest, SecondMoverOnOneInputIsRefusedAndTheFirstGoesOn) {
  ++faultsTried;
  addPair("a", "first");
  testing::Process first(args(out.path()));
  ASSERT_TRUE(first.waitForOutput("Queue: 1 Processed: 1\n", std::chrono::seconds(30)));
  addPair("b", "second");
  const std::string alias = in.path() + "/.";
  const testing::ProcessResult second =
      testing::runBinary({"i=" + alias, "o=" + out.path(), "d=0"});
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "Input directory is in use by another spoolpacer: " + alias);
  EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{"a.eml", "a.hdr"}));
  first.sendSignal(SIGKILL);
  first.finish(std::chrono::seconds(10));
  EXPECT_EQ(testing::runOneCycle(args(out.path())).out, "Queue: 1 Processed: 1\n");
  expectAllDelivered();
}

// In a sticky directory an unprivileged mover may remove only its own
// files; another owner's message stays, unpublished, and the rest move.
TEST_F(FaultTest, MessagesThatCouldNotBeRemovedAreNotPublished) {
  ++faultsTried;
  addPair("theirs", "root's");
  addPair("mine", "nobody's");
  for (const char* name : {"mine.hdr", "mine.eml"}) {
    // In a group "nobody" is not a member of, so the copies cannot keep it.
    ASSERT_EQ(chown((in / name).c_str(), 65534, 0), 0);
    ASSERT_EQ(chmod((in / name).c_str(), 0640), 0);
  }
  chmod(in.path().c_str(), 01777);
  const testing::ProcessResult result = testing::runOneCycle(args(out.path()), true);
  EXPECT_EQ(result.out, "Queue: 2 Processed: 1\n");
  EXPECT_EQ(result.err, testing::unstickyWarning(out.path()) + "Warning: skipped message " +
                            (in / "theirs.hdr") + ": Cannot remove " + (in / "theirs.eml") +
                            ": Operation not permitted\n");
  EXPECT_EQ(listDirectory(in.path()), (std::vector<std::string>{"theirs.eml", "theirs.hdr"}));
  EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{"mine.eml", "mine.hdr"}));
  struct stat published {};
  ASSERT_EQ(stat((out / "mine.hdr").c_str(), &published), 0);
  EXPECT_EQ(published.st_mode & 07777, 0600u) << "the group's rights go with the group";
  EXPECT_EQ(published.st_uid, 65534u);
  // The body, on the same file system, gets the very same access: as the
  // source under a second name it would have kept the group, so it is
  // copied too.
  ASSERT_EQ(stat((out / "mine.eml").c_str(), &published), 0);
  EXPECT_EQ(published.st_mode & 07777, 0600u);
  EXPECT_EQ(published.st_gid, 65534u);

  chmod(in.path().c_str(), 0777);
  EXPECT_EQ(testing::runOneCycle(args(out.path()), true).out, "Queue: 1 Processed: 1\n");
  expectAllDelivered();
}

}  // namespace
}  // namespace spoolpacer
