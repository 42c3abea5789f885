// The real binary, with its real 60-second pause, stopped by interrupts.
// These take about a minute each; ctest labels them "slow".
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "test_process.h"
#include "test_support.h"

namespace spoolpacer {
namespace {

using namespace std::chrono_literals;
using testing::listDirectory;
using testing::Process;
using testing::ProcessResult;
using testing::TempDir;

// Each test runs the program as a child process on a fresh pair of spool directories and judges it
// from outside: its streams, its exit status or fatal signal, and the files left behind. Output
// doubles as the clock, since a test waits for a known line before it sends a signal or changes
// the spool. Where the program reports to a service manager, NotifyListener binds the socket
// first, the environment names it while the child starts, and collect() gathers the datagrams to
// compare afterwards.
const std::string kNotice =
    "SIGINT Received. Be patient. Shutting down at the end of this cycle.\n";

// gtest builds a new fixture for each test, so no message or lock file carries over from one test
// to the next.
class EndToEndTest : public ::testing::Test {
 protected:
  // The order matters: ErrorInACycleEndsTheRun replaces element 1, the output directory.
  std::vector<std::string> args() { return {"i=" + in.path(), "o=" + out.path(), "d=0"}; }
  // The ages are set after both writes, because writing would make the files new again and the
  // mover passes over a pair that is too young.
  void addEligiblePair(const std::string& stem) {
    testing::writeFile(in / (stem + ".eml"), "body " + stem);
    testing::writeFile(in / (stem + ".hdr"), "To: x\r\ndecludeWt: 3\r\n");
    testing::setAge(in / (stem + ".hdr"), 120);
    testing::setAge(in / (stem + ".eml"), 120);
  }
  TempDir in;
  TempDir out;
};

TEST_F(EndToEndTest, InterruptDuringThePauseWaitsItOut) {
  Process process(args());
  // This line ends an empty cycle, so the interrupt that follows lands in the pause and not in the
  // scan.
  ASSERT_TRUE(process.waitForOutput("Queue: 0, none eligible.\n", 10s));
  const auto interrupted = std::chrono::steady_clock::now();
  process.sendSignal(SIGINT);
  const ProcessResult result = process.finish(120s);
  // 55 s and not 60 leaves room for the part of the pause that passed before the signal was sent.
  EXPECT_GE(std::chrono::steady_clock::now() - interrupted, 55s) << "the pause was cut short";
  EXPECT_EQ(result.out, "Queue: 0, none eligible.\n" + kNotice + "Shutting down...");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 0);
}

TEST_F(EndToEndTest, InterruptDuringACycleFinishesItsMoves) {
  // Four pairs give the cycle enough work to be still running when the first published file is
  // noticed.
  for (const char* stem : {"m1", "m2", "m3", "m4"}) addEligiblePair(stem);
  Process process(args());
  // Interrupt once the first move has published its header.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (listDirectory(out.path()).empty() && std::chrono::steady_clock::now() < deadline) {
    // The program does not print this text, so the call is only a wait of up to 20 ms between two
    // looks at the directory.
    process.waitForOutput("never printed", 20ms);
  }
  process.sendSignal(SIGINT);
  const ProcessResult result = process.finish(120s);
  // The notice standing before the queue line proves that the signal came in mid-cycle; all four
  // moves were still made.
  EXPECT_EQ(result.out, kNotice + "Queue: 4 Processed: 4\nShutting down...");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(listDirectory(in.path()).empty());
  // Four messages, each a header and a body, make eight files.
  EXPECT_EQ(listDirectory(out.path()).size(), 8u);
  // The published header has lost its declecudeWt line.
  EXPECT_EQ(testing::readFile(out / "m3.hdr"), "To: x\r\n");
}

TEST_F(EndToEndTest, SecondInterruptEndsAtOnce) {
  Process process(args());
  ASSERT_TRUE(process.waitForOutput("Queue: 0, none eligible.\n", 10s));
  process.sendSignal(SIGINT);
  // The notice shows that the first SIGINT was handled. Sent back to back, two pending SIGINTs
  // could merge into one, and the second would go unseen.
  ASSERT_TRUE(process.waitForOutput(kNotice, 10s));
  const auto start = std::chrono::steady_clock::now();
  process.sendSignal(SIGINT);
  const ProcessResult result = process.finish(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(result.out, "Queue: 0, none eligible.\n" + kNotice);
  EXPECT_EQ(result.err, "");
  // Death by the signal itself, not an exit with a status; hence no "Shutting down..." in the
  // output above.
  EXPECT_EQ(result.signal, SIGINT);
}

TEST_F(EndToEndTest, ErrorInACycleEndsTheRun) {
  addEligiblePair("kept");
  std::vector<std::string> arguments = args();
  // Nothing creates this directory, so the run fails with a message waiting, and the pair must
  // still be in the input afterwards.
  arguments[1] = "o=" + (out / "missing");
  const ProcessResult result = testing::runBinary(arguments);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Cannot keep messages in " + (out / "missing") + ": No such file or directory");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(listDirectory(in.path()), (std::vector<std::string>{"kept.eml", "kept.hdr"}));
}

// A stand-in for systemd's notification socket: what the program tells it.
class NotifyListener {
 public:
  // Binding creates the socket file, so the listener must exist before the program that reports to
  // it starts. A failure is kept in `bound` for the test to assert, as gtest's fatal assertions
  // cannot be used in a constructor.
  explicit NotifyListener(const std::string& path)
      : fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the array leaves the zeroed last byte as the terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifyListener() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor a second time.
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;
  bool listening() const { return bound; }
  // Adds to `notes` what arrives within `within`.
  void collect(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      // Waiting at most 50 ms at a time keeps the overrun past the deadline small. A timeout only
      // loops again, so collect() lasts its full span even when notes arrive early.
      if (poll(&ready, 1, 50) <= 0) continue;
      // One recv takes one datagram and drops what does not fit, so a note the tests compare must
      // stay within 512 bytes.
      char datagram[512];
      const ssize_t size = recv(fd, datagram, sizeof datagram, 0);
      if (size > 0) notes.emplace_back(datagram, static_cast<std::size_t>(size));
    }
  }
  std::vector<std::string> notes;

 private:
  int fd;
  bool bound = false;
};

// Under systemd with Type=notify and a watchdog, against a stand-in for
// systemd's notification socket. The console output stays as it always is.
TEST_F(EndToEndTest, TellsTheServiceManagerReadinessStatusLivenessAndStopping) {
  // The socket lies in the input directory itself; the expected "Queue: 2" shows that it is not
  // counted as a message.
  const std::string socketPath = in / "notify";
  NotifyListener listener(socketPath);
  ASSERT_TRUE(listener.listening());
  std::vector<std::string>& notes = listener.notes;
  const auto collect = [&](std::chrono::milliseconds within) { listener.collect(within); };

  addEligiblePair("a");
  addEligiblePair("b");
  // The child takes its environment when it starts, so the variables are set just before and
  // removed just after, which keeps them from processes started later.
  setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
  setenv("WATCHDOG_USEC", "600000", 1);  // a ping at least every 300 ms
  Process process(args());
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  ASSERT_TRUE(process.waitForOutput("Queue: 2 Processed: 2\n", 10s));
  collect(1500ms);  // into the pause
  process.sendSignal(SIGINT);
  collect(1500ms);
  // Ends the test without waiting out the rest of the pause, so "Shutting down..." is not
  // expected.
  process.sendSignal(SIGKILL);
  const ProcessResult result = process.finish(10s);

  EXPECT_EQ(result.out, "Queue: 2 Processed: 2\n" + kNotice);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.front(), "READY=1");
  // A note that is missing gets the position notes.size(). The check that STOPPING=1 lies below
  // that size is therefore what proves it was sent at all.
  const auto position = [&](const std::string& note) {
    return std::find(notes.begin(), notes.end(), note) - notes.begin();
  };
  // At one ping per 300 ms, 2 s hold 2000 / 300 = 6 whole intervals, the least accepted below.
  const auto count = std::count(notes.begin(), notes.end(), "WATCHDOG=1");
  EXPECT_LT(position("STATUS=Queue: 2 Processed: 2"), position("STOPPING=1"))
      << ::testing::PrintToString(notes);
  EXPECT_LT(position("STOPPING=1"), static_cast<long>(notes.size()))
      << "stopping said within 1.5 s of the interrupt";
  // Two moves with their pauses and 3 s of the cycle pause: at least 2 s.
  EXPECT_GE(count, 6) << ::testing::PrintToString(notes);
}

// The same service on every host of a cluster, or twice on one: all but
// the mover holding the input stand by, say so once, and one takes over
// within seconds of that mover's end. A console run still ends at once.
TEST_F(EndToEndTest, AServiceFindingItsInputHeldStandsByAndTakesOver) {
  const std::string socketPath = in / "notify";
  NotifyListener listener(socketPath);
  ASSERT_TRUE(listener.listening());
  std::vector<std::string>& notes = listener.notes;
  const auto collect = [&](std::chrono::milliseconds within) { listener.collect(within); };

  Process first(args());
  // The first mover must hold the input before the others start, or one of them could win it.
  ASSERT_TRUE(first.waitForOutput("Queue: 0, none eligible.\n", 10s));
  const ProcessResult console = testing::runBinary(args());
  EXPECT_EQ(console.exitStatus, 1);
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(console.err, "Input directory is in use by another spoolpacer: " + in.path());

  // Kept without a newline, because the same text is expected as a console line and as a STATUS=
  // note.
  const std::string standing = "Standing by: input directory " + in.path() +
                               " is in use by another spoolpacer, on this host or another; "
                               "looking again every 5 seconds, and taking over once it is free";
  // Only this run gets the socket. With the same arguments, the console run above exits with
  // status 1 while this one stands by.
  setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
  Process second(args());
  unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(second.waitForOutput(standing + "\n", 10s));
  collect(6s);  // past one look again
  // The first mover is in its 60-second pause by now, so this pair is left for the standby to
  // move.
  addEligiblePair("a");
  // SIGKILL leaves the holder no chance to tidy up, so the takeover cannot depend on an orderly
  // exit.
  first.sendSignal(SIGKILL);
  (void)first.finish(10s);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(second.waitForOutput("Queue: 1 Processed: 1\n", 20s));
  const auto takeover = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - ended);
  std::cout << "figure: a standby took over " << takeover.count()
            << " ms after the mover holding the input was killed\n";
  // Lets the last status note arrive before the standby is killed; notes.back() below relies on
  // it.
  collect(500ms);
  second.sendSignal(SIGKILL);
  const ProcessResult result = second.finish(10s);

  EXPECT_EQ(result.out, standing + "\nTaking over: input directory " + in.path() +
                            " is free\nQueue: 1 Processed: 1\n");
  EXPECT_EQ(result.err, "");
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.front(), "READY=1") << "a standby is a service that started well";
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "STATUS=" + standing), 1)
      << ::testing::PrintToString(notes);
  EXPECT_EQ(notes.back(), "STATUS=Queue: 1 Processed: 1") << ::testing::PrintToString(notes);
  EXPECT_EQ(testing::readFile(out / "a.eml"), "body a");
}

// A service whose lock a cluster file system gave away, and whose input
// another mover took over, while it paused: it learns of it within
// seconds, not at its next cycle, and stands by.
TEST_F(EndToEndTest, AServiceTakenOverDuringItsPauseStandsByWithinSeconds) {
  // Nobody listens on this path; the variable alone makes the mover behave as a service.
  setenv("NOTIFY_SOCKET", (in / "notify-unheard").c_str(), 1);
  Process mover(args());
  unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(mover.waitForOutput("Queue: 0, none eligible.\n", 10s));
  // Naming another holder imitates the takeover. The mover must have finished its first cycle by
  // now, since the file is written into its own keep directory, named after the user id that
  // parent and child share.
  testing::writeFile(in / (".spoolpacer-keep-" + std::to_string(geteuid())) + "/input.holder",
                     "another-host-4242-1\n");
  // 15 s is far less than the 60 s pause, so a mover that looked only at its next cycle would fail
  // here.
  EXPECT_TRUE(mover.waitForOutput(
      "Standing by: another spoolpacer took over input directory " + in.path(), 15s));
  mover.sendSignal(SIGKILL);
  const ProcessResult result = mover.finish(10s);
  EXPECT_TRUE(
      result.out.starts_with("Queue: 0, none eligible.\nStanding by: another spoolpacer "
                             "took over input directory " +
                             in.path()))
      << result.out;
}

}  // namespace
}  // namespace spoolpacer
