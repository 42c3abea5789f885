// The real spoolpacer binary as a child process (POSIX).
#ifndef SPOOLPACER_TESTS_TEST_PROCESS_H_
#define SPOOLPACER_TESTS_TEST_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace spoolpacer::testing {

struct ProcessResult {
  std::string out;
  std::string err;
  int exitStatus = -1;  // when it exited
  int signal = 0;       // when a signal ended it
};

// The real spoolpacer binary as a child process, its standard output and
// error on pipes, standard input on /dev/null. With `unprivileged`, a child
// started by root runs as "nobody", so that file permissions apply to it.
// A `launcher` (a command and its arguments) runs the binary, as a
// container runtime would.
class Process {
 public:
  explicit Process(const std::vector<std::string>& arguments, bool unprivileged = false,
                   const std::vector<std::string>& launcher = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void sendSignal(int signal);
  // Reads output until standard output contains `text`; false on timeout.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Reads everything until the process ends; kills it after `timeout`.
  ProcessResult finish(std::chrono::milliseconds timeout);

 private:
  // Moves what is available on the pipes into the result; false when both
  // are at end of file.
  bool pump(int timeoutMillis);

  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
  ProcessResult result;
};

// A copy of the binary that every account can run: the build tree may sit
// in a directory only its owner can enter (mktemp -d makes such ones).
std::string binaryAnyoneCanRun();

// Runs the binary to its end with the given arguments.
ProcessResult runBinary(const std::vector<std::string>& arguments,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs the binary until its first status line, then kills it: one cycle,
// without the minute's pause that follows.
ProcessResult runOneCycle(const std::vector<std::string>& arguments, bool unprivileged = false);

}  // namespace spoolpacer::testing

#endif  // SPOOLPACER_TESTS_TEST_PROCESS_H_
