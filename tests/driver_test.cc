#include "app/driver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Something that is no mover holds the input's lock (an administrator's
// `flock`): a console run ends as ever, and says first what holds it.
// (Where nothing is seen holding it, the holder's line tells: see
// HolderWatchTest.)
TEST_F(DriverTest, ALockHeldByWhatIsNoMoverIsSaidSo) {
  const std::string keeping = in / (".spoolpacer-keep-" + std::to_string(geteuid()));
  ASSERT_EQ(mkdir(keeping.c_str(), 0700), 0);
  const std::string lock = keeping + "/input.lock";
  testing::writeFile(lock, "");
  testing::writeFile(keeping + "/input.holder",
                     formatHolderLine({"gone-1", platform::hostName(), 0, 7}));
  const std::string busy = "Input directory is in use by another spoolpacer: " + in.path();
  {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      setpgid(0, 0);  // flock and the shell it runs, ended together
      dup2(ready[1], STDOUT_FILENO);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execlp("flock", "flock", "-x", lock.c_str(), "-c", "echo locked; exec sleep 60", nullptr);
      _exit(127);
    }
    close(ready[1]);
    char said[8] = {};
    ASSERT_EQ(read(ready[0], said, 7), 7) << "flock did not lock";
    close(ready[0]);
    EXPECT_EQ(run({"i=" + in.path(), "o=" + outDir.path()}), 1);
    EXPECT_TRUE(err.starts_with("Warning: the lock of input directory " + in.path() +
                                " is held, but not by a spoolpacer: "))
        << err;
    EXPECT_NE(err.find("flock (process " + std::to_string(holder) + ")"), std::string::npos) << err;
    EXPECT_NE(err.find(" holds " + lock + ". End it"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\n" + busy)) << err;
    kill(-holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }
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
