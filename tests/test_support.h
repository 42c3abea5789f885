// Helpers shared by the tests: scratch directories, files with set ages,
// captured streams, and a child process running the real binary.
#ifndef SPOOLPACER_TESTS_TEST_SUPPORT_H_
#define SPOOLPACER_TESTS_TEST_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <iosfwd>
#include <sstream>
#include <string>
#include <vector>

namespace spoolpacer::testing {

// The usage text, as an operator sees it on a bad command line.
inline constexpr char kUsageText[] =
    "Spoolpacer says Hi!\n"
    "This utility smoothly moves messages from the <input directory> to the <output directory>\n"
    "after they have waited <delay> minutes.\n"
    "\n"
    "Use: \n"
    "\n"
    "Spoolpacer i=<input directory> o=<output directory> [d=<delay> 30]\n"
    "\n";

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  // Under `base` instead, e.g. a memory-backed filesystem.
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return root; }
  // root + "/" + name
  std::string operator/(const std::string& name) const;

 private:
  std::string root;
};

void writeFile(const std::string& path, const std::string& contents);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// Sets the file's last-write time to `seconds` before now.
void setAge(const std::string& path, long seconds);
// The names of the entries in `directory`, sorted.
std::vector<std::string> listDirectory(const std::string& directory);

// Redirects a standard stream into a string while alive.
class CapturedStream {
 public:
  explicit CapturedStream(std::ostream& stream);
  ~CapturedStream();
  std::string text() const { return captured.str(); }

 private:
  std::ostream& stream;
  std::streambuf* saved;
  std::ostringstream captured;
};

struct ProcessResult {
  std::string out;
  std::string err;
  int exitStatus = -1;  // when it exited
  int signal = 0;       // when a signal ended it
};

// The real spoolpacer binary as a child process, its standard output and
// error on pipes, standard input on /dev/null. With `unprivileged`, a child
// started by root runs as "nobody", so that file permissions apply to it.
class Process {
 public:
  explicit Process(const std::vector<std::string>& arguments, bool unprivileged = false);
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

// Runs the binary to its end with the given arguments.
ProcessResult runBinary(const std::vector<std::string>& arguments,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs the binary until its first status line, then kills it: one cycle,
// without the minute's pause that follows.
ProcessResult runOneCycle(const std::vector<std::string>& arguments, bool unprivileged = false);

// Prints a figure for the test summary; scripts/test collects these lines.
void reportFigure(const std::string& text);

}  // namespace spoolpacer::testing

#endif  // SPOOLPACER_TESTS_TEST_SUPPORT_H_
