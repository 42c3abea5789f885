#include "spool/spool_mover.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "platform/test_overrides.h"
#include "test_support.h"

namespace spoolpacer {
namespace {

using testing::exists;
using testing::listDirectory;
using testing::readFile;
using testing::setAge;
using testing::TempDir;
using testing::writeFile;

constexpr long kOld = 31 * 60;  // eligible with the default delay of 30
constexpr long kYoung = 29 * 60;

class SpoolMoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::overrideSleepMillis([this](std::int32_t millis) { pauses.push_back(millis); });
    options.inputDirectory = in.path();
    options.outputDirectory = out.path();
  }
  void TearDown() override { platform::overrideSleepMillis({}); }

  void addPair(const std::string& header, const std::string& body, long age,
               const std::string& headerText = "H\r\n") {
    writeFile(in / body, "body of " + header);
    writeFile(in / header, headerText);
    setAge(in / header, age);
  }

  // One scan and one processQueue; returns the status line and warnings.
  std::pair<std::string, std::string> cycle(SpoolMover& mover) {
    testing::CapturedStream stdoutText(std::cout);
    testing::CapturedStream stderrText(std::cerr);
    mover.scan();
    mover.processQueue();
    return {stdoutText.text(), stderrText.text()};
  }

  std::vector<std::string> queuedHeaders(const SpoolMover& mover) {
    std::vector<std::string> names;
    for (const SpoolMessage& m : mover.getQueue()) names.push_back(m.getHeaderPath());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir in;
  TempDir out;
  Options options;
  std::vector<std::int32_t> pauses;
};

TEST_F(SpoolMoverTest, ScanQueuesOnlyRegularFilesThatStartAMessage) {
  for (const char* name : {"a.hdr", "a.eml", "q7.smd", "d7.smd", "notes.txt", "target"}) {
    writeFile(in / name, "x");
  }
  boost::filesystem::create_directory(in / "b.hdr");
  boost::filesystem::create_directory(in / "sub");
  writeFile(in / "sub/deep.hdr", "x");
  ASSERT_EQ(symlink((in / "target").c_str(), (in / "link.hdr").c_str()), 0);
  ASSERT_EQ(symlink((in / "missing").c_str(), (in / "dangling.hdr").c_str()), 0);

  SpoolMover mover(options);
  mover.scan();
  EXPECT_EQ(queuedHeaders(mover),
            (std::vector<std::string>{in / "a.hdr", in / "link.hdr", in / "q7.smd"}));
  for (const SpoolMessage& m : mover.getQueue()) {
    if (m.getHeaderPath() == in / "q7.smd") {
      EXPECT_EQ(m.getKind(), MessageKind::QueueData);
      EXPECT_EQ(m.getBodyPath(), in / "d7.smd");
    } else {
      EXPECT_EQ(m.getKind(), MessageKind::HeaderBody);
    }
  }
}

TEST_F(SpoolMoverTest, MissingInputIsNoErrorAndKeepsTheLastQueue) {
  for (const std::string& input : {std::string(), in / "never", in / "plain-file"}) {
    writeFile(in / "plain-file", "");
    Options o = options;
    o.inputDirectory = input;
    SpoolMover mover(o);
    EXPECT_EQ(cycle(mover).first, "Queue: 0, none eligible.\n") << input;
  }

  // Queue two records, then take the directory away: the next scan keeps
  // them and the age test of a vanished header ends the cycle.
  TempDir spool;
  Options o = options;
  o.inputDirectory = spool / "in";
  boost::filesystem::create_directory(o.inputDirectory);
  writeFile(o.inputDirectory + "/x.hdr", "h");
  writeFile(o.inputDirectory + "/qz.smd", "h");
  SpoolMover mover(o);
  EXPECT_EQ(cycle(mover).first, "Queue: 2, none eligible.\n");
  boost::filesystem::remove_all(o.inputDirectory);
  mover.scan();
  EXPECT_EQ(mover.getQueue().size(), 2u);
  testing::CapturedStream quiet(std::cout);
  EXPECT_THROW(mover.processQueue(), boost::filesystem::filesystem_error);
  EXPECT_EQ(quiet.text(), "") << "no status line for a failed cycle";
}

TEST_F(SpoolMoverTest, MovesEligiblePairsWithAPauseAfterEach) {
  addPair("old1.hdr", "old1.eml", kOld, "A\r\ndecludeWt: 1\r\nB\r\n");
  addPair("old2.hdr", "old2.eml", kOld + 600);
  addPair("qold.smd", "dold.smd", kOld, "decludeWt: kept\r\n");
  addPair("young.hdr", "young.eml", kYoung);
  addPair("Qyoung.smd", "dyoung.smd", 0);

  SpoolMover mover(options);
  const auto [status, warnings] = cycle(mover);
  EXPECT_EQ(status, "Queue: 5 Processed: 3\n");
  EXPECT_EQ(warnings, "");
  EXPECT_EQ(pauses, (std::vector<std::int32_t>{1000, 1000, 1000}));
  EXPECT_EQ(listDirectory(out.path()),
            (std::vector<std::string>{"dold.smd", "old1.eml", "old1.hdr", "old2.eml", "old2.hdr",
                                      "qold.smd"}));
  EXPECT_EQ(readFile(out / "old1.hdr"), "A\r\nB\r\n");
  EXPECT_EQ(readFile(out / "old1.eml"), "body of old1.hdr");
  EXPECT_EQ(readFile(out / "qold.smd"), "decludeWt: kept\r\n");
  EXPECT_EQ(listDirectory(in.path()),
            (std::vector<std::string>{"Qyoung.smd", "dyoung.smd", "young.eml", "young.hdr"}));
  EXPECT_EQ(mover.getQueue().size(), 5u) << "processQueue leaves the queue alone";
  for (const SpoolMessage& m : mover.getQueue()) EXPECT_TRUE(m.getHeaderBytes().empty());

  pauses.clear();
  EXPECT_EQ(cycle(mover).first, "Queue: 2, none eligible.\n");
  EXPECT_TRUE(pauses.empty()) << "no pause without a move";
}

TEST_F(SpoolMoverTest, UnreadablePairIsSkippedAndTheOthersMove) {
  addPair("a.hdr", "a.eml", kOld);
  writeFile(in / "orphan.hdr", "left by a crash between the two deletions");
  setAge(in / "orphan.hdr", kOld);
  addPair("c.hdr", "c.eml", kOld);

  SpoolMover mover(options);
  const auto [status, warnings] = cycle(mover);
  EXPECT_EQ(status, "Queue: 3 Processed: 2\n");
  EXPECT_EQ(warnings, "Warning: skipped message " + (in / "orphan.hdr") + ": Cannot read " +
                          (in / "orphan.eml") + ": No such file or directory\n");
  EXPECT_EQ(pauses, (std::vector<std::int32_t>{1000, 1000})) << "no pause for the skipped pair";
  EXPECT_EQ(listDirectory(in.path()), (std::vector<std::string>{"orphan.hdr"}));
  EXPECT_EQ(listDirectory(out.path()),
            (std::vector<std::string>{"a.eml", "a.hdr", "c.eml", "c.hdr"}));

  pauses.clear();
  EXPECT_EQ(cycle(mover).first, "Queue: 1 Processed: 0\n");
  EXPECT_TRUE(pauses.empty());
}

TEST_F(SpoolMoverTest, WriteFailureEndsTheCycleWithNothingLost) {
  addPair("a.hdr", "a.eml", kOld);
  addPair("b.hdr", "b.eml", kOld);
  Options o = options;
  o.outputDirectory = out / "missing";
  SpoolMover mover(o);
  testing::CapturedStream status(std::cout);
  mover.scan();
  EXPECT_THROW(mover.processQueue(), std::system_error);
  EXPECT_EQ(status.text(), "");
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(listDirectory(in.path()),
            (std::vector<std::string>{"a.eml", "a.hdr", "b.eml", "b.hdr"}));
}

TEST(PaceMillisTest, OneSecondUnlessTheBacklogIsVast) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {0, 1000},          {1, 1000},          {58'999'999, 1000},  {59'058'999, 1000},
      {59'059'000, 1001}, {59'118'000, 1002}, {2147483647, 36398},
  };
  for (const auto& [count, pause] : cases) EXPECT_EQ(paceMillis(count), pause) << count;
}

}  // namespace
}  // namespace spoolpacer
