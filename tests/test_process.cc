/*
 * Runs the program under test as a child process and collects its output and the way it ended. The
 * constructor forks and keeps the read ends of two pipes; pump() moves what arrives there into
 * result, and waitForOutput() and finish() call it in a loop against a deadline. finish() also
 * reaps the child and clears pid, so it comes last and the destructor then has no process left to
 * end.
 */
#include "test_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <filesystem>

#include "test_support.h"

namespace fs = std::filesystem;

namespace spoolpacer::testing {

// Makes the copy once per test process. home is declared first because the copy is placed inside
// it, and so it also outlives the copy's path.
std::string binaryAnyoneCanRun() {
  static const TempDir home;
  static const std::string copy = [] {
    const std::string path = home / "spoolpacer";
    fs::copy_file(SPOOLPACER_BINARY, path, fs::copy_options::overwrite_existing);
    // Others may enter and read the directory but not write to it; without that, the unprivileged
    // account could not reach the binary.
    fs::permissions(home.path(),
                    fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
  }();
  return copy;
}

Process::Process(const std::vector<std::string>& arguments, bool unprivileged,
                 const std::vector<std::string>& launcher) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps these descriptors out of other children started meanwhile, which would
  // hold the write ends open and delay the end of file. The copies made by dup2 do not carry the
  // flag, so the child keeps its output.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv = launcher;
  argv.push_back(unprivileged ? binaryAnyoneCanRun() : SPOOLPACER_BINARY);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> raw;
  // These pointers lead into the strings of argv, which must not change from here until execvp.
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);

  pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child must see SIGINT as a fresh program would, whatever the test
    // runner inherited (a background shell ignores it).
    signal(SIGINT, SIG_DFL);
    // The group is changed first, because after setuid the process no longer has the right to do
    // it.
    if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    // Ended with the test, however the test ends (a timeout kills it):
    // nothing it started outlives it. After the change of account, which
    // would clear it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  // The parent must give up its write ends, or it would not see end of file when the child exits.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd = outPipe[0];
  errFd = errPipe[0];
}

Process::~Process() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
}

// Only for use before finish(), which sets pid to -1.
void Process::sendSignal(int signal) { kill(pid, signal); }

bool Process::pump(int timeoutMillis) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int* owners[2] = {&outFd, &errFd};
  if (outFd < 0 && errFd < 0) return false;
  // A timeout counts as still open, so the callers go on and check their deadlines. poll skips a
  // descriptor of -1, which lets one pipe close before the other.
  if (poll(fds, 2, timeoutMillis) <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    // Takes at most one buffer per call; what is left makes the next poll return at once. A read
    // of 0 is the end of the stream.
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(n));
    } else {
      close(fds[i].fd);
      *owners[i] = -1;
    }
  }
  return outFd >= 0 || errFd >= 0;
}

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (result.out.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The last pump may have brought the text and closed the pipes together, so the output is
    // searched once more.
    if (!pump(50)) return result.out.find(text) != std::string::npos;
  }
  return true;
}

ProcessResult Process::finish(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pump(50)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      result.err += "\n[killed by the test: timeout]";
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

ProcessResult runBinary(const std::vector<std::string>& arguments,
                        std::chrono::milliseconds timeout) {
  Process process(arguments);
  return process.finish(timeout);
}

// Ends the child with SIGKILL once a status line has begun, so a run that gets that far reports a
// signal and not an exit status.
ProcessResult runOneCycle(const std::vector<std::string>& arguments, bool unprivileged) {
  Process process(arguments, unprivileged);
  process.waitForOutput("Queue: ", std::chrono::minutes(5));
  process.waitForOutput("\n", std::chrono::seconds(5));
  process.sendSignal(SIGKILL);
  return process.finish(std::chrono::seconds(20));
}

}  // namespace spoolpacer::testing
