// POSIX implementation of the platform layer.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "platform/native.h"
#include "platform/platform.h"

namespace spoolpacer::platform {

namespace {

// Reasons the system has no errno for.
enum class FileFault { notRegular = 1, shrank = 2 };

class FileFaultCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "spoolpacer-file"; }
  std::string message(int value) const override {
    switch (static_cast<FileFault>(value)) {
      case FileFault::notRegular:
        return "Not a regular file";
      case FileFault::shrank:
        return "File shrank while being read";
    }
    return "Unknown file fault";
  }
};

std::error_code makeError(FileFault fault) {
  static const FileFaultCategory category;
  return {static_cast<int>(fault), category};
}

std::error_code lastError() { return {errno, std::generic_category()}; }

// Sleeps until an absolute point on the monotonic clock. Sleeping to a
// deadline rather than for a duration keeps the total exact however often a
// signal wakes us: each restart only waits out what is left.
void sleepUntil(const timespec& deadline) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void sleepFor(std::int64_t seconds, std::int64_t nanos) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += seconds;
  deadline.tv_nsec += nanos;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  sleepUntil(deadline);
}

// Closes `fd`, keeping the first error seen: a close that fails after a
// good write can still mean the data did not make it.
std::error_code closeKeepingError(int fd, std::error_code error) {
  if (::close(fd) != 0 && !error) error = lastError();
  return error;
}

}  // namespace

namespace native {

void sleepSeconds(int seconds) {
  if (seconds > 0) sleepFor(seconds, 0);
}

void sleepMillis(std::int32_t millis) {
  if (millis > 0) sleepFor(millis / 1000, static_cast<std::int64_t>(millis % 1000) * 1'000'000);
}

std::uint64_t systemFileTime() {
  // 100-ns units from 1601-01-01 to 1970-01-01.
  constexpr std::uint64_t kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return kUnixEpochAsFileTime + static_cast<std::uint64_t>(now.tv_sec) * 10'000'000ULL +
         static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

}  // namespace native

bool installInterruptHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND gives the one-shot behaviour operators know from the
  // console: the first Ctrl+C asks for an orderly stop, the second kills.
  // SA_RESTART keeps file I/O of a move in progress from failing with EINTR.
  action.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
  return sigaction(SIGINT, &action, nullptr) == 0;
}

void writeStandardOutputFromSignal(const char* text, std::size_t size) {
  const int savedErrno = errno;  // the interrupted code may be about to read it
  while (size > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, text, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text += written;
    size -= static_cast<std::size_t>(written);
  }
  errno = savedErrno;
}

std::error_code readWholeFile(const std::string& path, ByteBuffer& buffer) {
  // O_NONBLOCK: opening a FIFO that sits where a body file should be must not
  // hang the mover until some writer appears. Regular files ignore the flag.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return lastError();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return closeKeepingError(fd, lastError());
  if (S_ISDIR(info.st_mode))
    return closeKeepingError(fd, std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) return closeKeepingError(fd, makeError(FileFault::notRegular));

  const auto size = static_cast<std::size_t>(info.st_size);
  buffer.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buffer.data() + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return closeKeepingError(fd, lastError());
    }
    if (n == 0) return closeKeepingError(fd, makeError(FileFault::shrank));
    got += static_cast<std::size_t>(n);
  }
  return closeKeepingError(fd, {});
}

std::error_code writeNewFileDurably(const std::string& path, const ByteBuffer& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return lastError();
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return closeKeepingError(fd, lastError());
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return closeKeepingError(fd, lastError());
  return closeKeepingError(fd, {});
}

std::error_code syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  const std::error_code error = ::fsync(fd) != 0 ? lastError() : std::error_code{};
  return closeKeepingError(fd, error);
}

std::error_code listDirectory(const std::string& directory,
                              const std::function<void(std::string_view, EntryType)>& visit) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) return lastError();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) return errno == 0 ? std::error_code{} : lastError();
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    EntryType type = EntryType::other;
    switch (entry->d_type) {
      case DT_REG:
        type = EntryType::regular;
        break;
      case DT_DIR:
        type = EntryType::directory;
        break;
      case DT_LNK:
        type = EntryType::symlink;
        break;
      case DT_UNKNOWN:
        type = EntryType::unknown;
        break;
    }
    visit(name, type);
  }
}

}  // namespace spoolpacer::platform
