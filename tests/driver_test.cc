#include "app/driver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/test_overrides.h"
#include "spool/holder_line.h"
#include "test_support.h"

namespace spoolpacer {
namespace {

using testing::TempDir;

const char kNotice[] = "SIGINT Received. Be patient. Shutting down at the end of this cycle.\n";

// runProgram in this process, with the cycle pause replaced: the pause hook
// raises SIGINT at the pause numbered `interruptAt` (from 1), or never.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keepRunning.store(true);
    platform::overrideSleepMillis([](std::int32_t) {});
    platform::overrideSleepSeconds([this](int seconds) {
      pauses.push_back(seconds);
      if (static_cast<int>(pauses.size()) == interruptAt) std::raise(SIGINT);
    });
  }
  void TearDown() override {
    platform::overrideSleepMillis({});
    platform::overrideSleepSeconds({});
    std::signal(SIGINT, SIG_DFL);
    keepRunning.store(true);
  }

  // With `journal`, standard error is made to look like the journal's
  // stream, as systemd announces it in JOURNAL_STREAM.
  int run(std::vector<std::string> args, bool journal = false) {
    std::vector<const char*> argv{"spoolpacer"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    struct stat captured {};
    fstat(STDERR_FILENO, &captured);
    const std::string stream =
        journal ? std::to_string(captured.st_dev) + ":" + std::to_string(captured.st_ino)
                : std::to_string(captured.st_dev) + ":1";
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    const int status = runProgram(static_cast<int>(argv.size()), argv.data(), 7);
    unsetenv("JOURNAL_STREAM");
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    return status;
  }

  TempDir in;
  TempDir outDir;
  int interruptAt = 0;
  std::vector<int> pauses;
  std::string out;
  std::string err;
};

TEST_F(DriverTest, InterruptLetsTheCycleAndItsPauseFinish) {
  // Each pause in slices of five seconds, between which the mover says it
  // still holds its input; interrupted in the second pause's first slice.
  interruptAt = 3;
  EXPECT_EQ(run({"i=" + in.path(), "o=" + outDir.path()}), 0);
  EXPECT_EQ(out, std::string("Queue: 0, none eligible.\nQueue: 0, none eligible.\n") + kNotice +
                     "Shutting down...");
  EXPECT_EQ(err, "");
  EXPECT_EQ(pauses, (std::vector<int>{5, 2, 5, 2})) << "the pause runs out after the interrupt";
}

// Something that is no mover (an administrator's `flock`, here this test)
// holds the input's lock, and the holder's file names a process of this
// host that no longer runs: a console run ends as ever, and says first what
// holds the lock.
TEST_F(DriverTest, ALockHeldByWhatIsNoMoverIsSaidSo) {
  const std::string keeping = in / (".spoolpacer-keep-" + std::to_string(geteuid()));
  ASSERT_EQ(mkdir(keeping.c_str(), 0700), 0);
  const std::string lock = keeping + "/input.lock";
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  testing::writeFile(keeping + "/input.holder",
                     formatHolderLine({"gone-1", platform::hostName(), 0, 7}));
  EXPECT_EQ(run({"i=" + in.path(), "o=" + outDir.path()}), 1);
  EXPECT_EQ(err, "Warning: the lock of input directory " + in.path() +
                     " is held, but not by a spoolpacer: the last one to hold it, process 0 of "
                     "this host, no longer runs. Something else holds it. Find what holds " +
                     lock +
                     " (on Linux: fuser -v, or lslocks; on Windows: the Resource Monitor's "
                     "handle search) and end it; this spoolpacer takes over once the lock is "
                     "free\nInput directory is in use by another spoolpacer: " +
                     in.path());
  close(fd);
}

TEST_F(DriverTest, InterruptBeforeTheFirstCycleRunsNone) {
  keepRunning.store(false);
  EXPECT_EQ(run({"i=" + in.path(), "o=" + outDir.path()}), 0);
  EXPECT_EQ(out, "Shutting down...");
  EXPECT_TRUE(pauses.empty());
}

TEST_F(DriverTest, ErrorInACycleEndsTheRunWithItsText) {
  testing::writeFile(in / "x.hdr", "h");
  testing::writeFile(in / "x.eml", "b");
  testing::setAge(in / "x.hdr", 120);
  testing::setAge(in / "x.eml", 120);
  interruptAt = 5;
  // A name with a line break must not put a second line on the console.
  EXPECT_EQ(run({"d=0", "i=" + in.path(), "o=" + (outDir / "missing\nQueue: 9")}), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Cannot keep messages in " + (outDir / "missing\\nQueue: 9") +
                     ": No such file or directory");
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(testing::exists(in / "x.hdr"));
}

TEST_F(DriverTest, JournalLinesCarryTheirPriority) {
  interruptAt = 1;
  const std::string missing = in / "missing";
  const std::string warning = "Warning: cannot use input directory " + missing +
                              ": No such file or directory; looking again every minute\n";
  EXPECT_EQ(run({"i=" + missing, "o=" + outDir.path()}, true), 0);
  EXPECT_EQ(err, "<4>" + warning);
  EXPECT_EQ(out, std::string("Queue: 0, none eligible.\n") + kNotice + "Shutting down...")
      << "standard output stays as it is";
  keepRunning.store(true);
  pauses.clear();
  EXPECT_EQ(run({"i=" + missing, "o=" + outDir.path()}, false), 0);
  EXPECT_EQ(err, warning) << "a stream that is not the journal's gets no prefix";

  keepRunning.store(true);
  EXPECT_EQ(run({"i=" + in.path(), "o=" + in.path()}, true), 1);
  EXPECT_EQ(err, "<3>Input and output directory are the same: " + in.path());
}

TEST_F(DriverTest, VersionAndHelpAreTheirOwnCommandLines) {
  EXPECT_EQ(run({"--version"}), 0);
  EXPECT_EQ(out, "spoolpacer " SPOOLPACER_TEST_VERSION "\n");
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_EQ(out, testing::kUsageText);
  EXPECT_EQ(err, "");
  EXPECT_EQ(run({"--help", "i=" + in.path()}), 1);
  EXPECT_EQ(err, "Unrecognized Parameter: --help");
  EXPECT_TRUE(pauses.empty());
}

TEST_F(DriverTest, BadCommandLineEndsBeforeAnyCycle) {
  EXPECT_EQ(run({"i=" + in.path()}), 1);
  EXPECT_EQ(err, "Bad Command Line");
  EXPECT_EQ(out.rfind("Spoolpacer says Hi!\n", 0), 0u);
  EXPECT_TRUE(pauses.empty());
}

// What a Windows service records in the Event Log, through the platform's
// seam (Wine keeps no Event Log to read back): start and orderly stop once
// each as notices, every warning, and the error that ends a run.
TEST_F(DriverTest, ServiceLogGetsStartStopWarningsAndTheFatalError) {
  std::vector<std::pair<platform::LogLevel, std::string>> logged;
  platform::overrideLogEvent([&logged](platform::LogLevel level, const std::string& text) {
    logged.emplace_back(level, text);
  });
  TempDir in;
  TempDir outDir;
  interruptAt = 2;
  EXPECT_EQ(run({"i=" + in.path() + "/missing", "o=" + outDir.path()}), 0);
  using L = platform::LogLevel;
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].first, L::warning);
  EXPECT_TRUE(logged[0].second.starts_with("cannot use input directory ")) << logged[0].second;
  EXPECT_EQ(logged[1], std::make_pair(L::information, "Started: moving messages from " + in.path() +
                                                          "/missing to " + outDir.path()));
  EXPECT_EQ(logged[2], std::make_pair(L::information, std::string("Stopped in order")));

  logged.clear();
  keepRunning.store(true);
  interruptAt = 0;
  EXPECT_EQ(run({"i=" + in.path(), "o=" + in.path()}), 1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            std::make_pair(L::error, "Input and output directory are the same: " + in.path()));
  platform::overrideLogEvent({});
}

}  // namespace
}  // namespace spoolpacer
