// The real program over a backlog, timed and weighed from outside:
//
//   spoolpacer_backlog <spoolpacer> <input directory> <output directory>
//
// Starts `spoolpacer i=<input> o=<output> d=0` and waits for the first
// header to be published into the output (told by inotify) and its sources
// to leave the input, or, where nothing is old enough or nothing is there,
// for the first status line. It then reads the kernel's count of the
// process's peak resident memory (VmHWM), kills it, and prints
//
//   first header: <ms since the start> ms     (or "status line: ...")
//   peak resident: <kB> kB
//
// A message it moved is put back into the input, dated as before, so that
// the next run meets the same backlog.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

long peakResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The body that goes with a published header-role file's name.
std::string bodyNameOf(const std::string& header) {
  if (header.size() > 4 && header.compare(header.size() - 4, 4, ".hdr") == 0) {
    return header.substr(0, header.size() - 4) + ".eml";
  }
  return "d" + header.substr(1);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: spoolpacer_backlog <spoolpacer> <input directory> <output directory>\n";
    return 2;
  }
  const std::string program = argv[1];
  const std::string in = argv[2];
  const std::string out = argv[3];

  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, out.c_str(), IN_MOVED_TO) < 0) {
    std::perror("inotify");
    return 1;
  }
  int statusPipe[2];
  if (::pipe2(statusPipe, O_CLOEXEC) != 0) return 1;

  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(statusPipe[1], STDOUT_FILENO);
    const std::string i = "i=" + in;
    const std::string o = "o=" + out;
    ::execl(program.c_str(), program.c_str(), i.c_str(), o.c_str(), "d=0", nullptr);
    _exit(127);
  }
  ::close(statusPipe[1]);

  // Whichever comes first: a published header, or the status line.
  std::string header;
  std::string statusLine;
  double firstMs = 0;
  while (header.empty() && statusLine.find('\n') == std::string::npos) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(watch, &ready);
    FD_SET(statusPipe[0], &ready);
    if (::select(std::max(watch, statusPipe[0]) + 1, &ready, nullptr, nullptr, nullptr) < 0) break;
    if (FD_ISSET(watch, &ready)) {
      alignas(inotify_event) char buffer[64 * 1024];
      const ssize_t got = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len ? event->name : "";
        const bool isHeader = (name.size() > 4 && name.compare(name.size() - 4, 4, ".hdr") == 0) ||
                              (name.size() > 4 && (name[0] == 'q' || name[0] == 'Q') &&
                               name.compare(name.size() - 4, 4, ".smd") == 0);
        if (isHeader && header.empty()) {
          header = name;
          firstMs =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (FD_ISSET(statusPipe[0], &ready)) {
      char buffer[4096];
      const ssize_t got = ::read(statusPipe[0], buffer, sizeof buffer);
      if (got <= 0) break;
      statusLine.append(buffer, static_cast<std::size_t>(got));
    }
  }
  if (!header.empty()) {
    // The move is over once its sources have left the input; the program
    // then sits in its pause.
    while (exists(in + "/" + header)) ::usleep(1000);
  }
  const long peak = peakResidentKb(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  if (!header.empty()) {
    std::cout << "first header: " << firstMs << " ms\n";
    for (const std::string& name : {bodyNameOf(header), header}) {
      const std::string from = out + "/" + name;
      const std::string to = in + "/" + name;
      struct stat st {};
      if (::stat(from.c_str(), &st) != 0 || ::rename(from.c_str(), to.c_str()) != 0) {
        std::perror(from.c_str());
        return 1;
      }
      // Old enough again: an hour back.
      const timespec times[2] = {{st.st_atim}, {::time(nullptr) - 3600, 0}};
      ::utimensat(AT_FDCWD, to.c_str(), times, 0);
    }
  } else {
    std::cout << "status line: " << statusLine.substr(0, statusLine.find('\n')) << "\n";
  }
  std::cout << "peak resident: " << peak << " kB\n";
  return 0;
}
