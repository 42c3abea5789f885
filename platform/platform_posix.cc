// POSIX implementation of the platform layer.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sys/file.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>

#include <limits>
#include <memory>

#include "platform/native.h"
#include "platform/platform.h"

namespace spoolpacer::platform {

namespace {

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

namespace {

int fdOf(FileHandle file) { return static_cast<int>(file); }

FileInfo describe(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::symlink;
  }
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.permissions = static_cast<std::uint32_t>(st.st_mode & 0777);
  info.sticky = (st.st_mode & S_ISVTX) != 0;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  info.size = static_cast<std::uint64_t>(st.st_size);
  return info;
}

class PosixFileSystem final : public FileSystem {
 public:
  std::error_code status(const std::string& path, bool followLinks, FileInfo& info) override {
    struct stat st {};
    const int result = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (result != 0) return lastError();
    info = describe(st);
    return {};
  }

  std::error_code openForReading(const std::string& path, FileHandle& file,
                                 FileInfo& info) override {
    // O_NONBLOCK: a FIFO where a message file should be must not hang the
    // mover until some writer appears. Regular files ignore the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return lastError();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return closeKeepingError(fd, lastError());
    file = fd;
    info = describe(st);
    return {};
  }

  std::error_code read(FileHandle file, char* data, std::size_t size, std::size_t& got) override {
    for (;;) {
      const ssize_t n = ::read(fdOf(file), data, size);
      if (n >= 0) {
        got = static_cast<std::size_t>(n);
        return {};
      }
      if (errno != EINTR) return lastError();
    }
  }

  std::error_code createExclusive(const std::string& path, FileHandle& file) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return lastError();
    file = fd;
    return {};
  }

  std::error_code write(FileHandle file, const char* data, std::size_t size) override {
    while (size > 0) {
      const ssize_t n = ::write(fdOf(file), data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return lastError();
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }

  std::error_code copy(FileHandle from, FileHandle to, std::size_t size,
                       std::size_t& copied) override {
    for (;;) {
      const ssize_t n = ::copy_file_range(fdOf(from), nullptr, fdOf(to), nullptr, size, 0);
      if (n >= 0) {
        copied = static_cast<std::size_t>(n);
        return {};
      }
      if (errno == EINTR) continue;
      // Kernels and file systems that cannot copy between these two files
      // say so in several ways; all of them mean "read and write instead".
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
          errno == EBADF || errno == EPERM) {
        return std::make_error_code(std::errc::not_supported);
      }
      return lastError();
    }
  }

  std::error_code keepOwnerAndPermissions(FileHandle file, const FileInfo& source) override {
    const auto permissions = static_cast<mode_t>(source.permissions & 0777);
    // The permissions first, while the file is still ours: afterwards a
    // process with only the capability to change owners could no longer
    // change them.
    if (::fchmod(fdOf(file), permissions) != 0) return lastError();
    // As mv does across file systems: the owner and group when the process
    // may set them. An unprivileged process can still hand the file to one
    // of its own groups.
    if (::fchown(fdOf(file), source.owner, source.group) != 0 &&
        ::fchown(fdOf(file), static_cast<uid_t>(-1), source.group) != 0) {
      // The file stays in this process's group, whose members the source
      // never admitted.
      if (::fchmod(fdOf(file), permissions & static_cast<mode_t>(~0070)) != 0) return lastError();
    }
    return {};
  }

  std::error_code syncFile(FileHandle file) override {
    if (::fsync(fdOf(file)) != 0) return lastError();
    return {};
  }

  std::error_code close(FileHandle file) override {
    // A close that fails after a good write can still mean the data did not
    // make it.
    if (::close(fdOf(file)) != 0) return lastError();
    return {};
  }

  std::error_code rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
    return {};
  }

  std::error_code syncDirectory(const std::string& directory) override {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return lastError();
    const std::error_code error = ::fsync(fd) != 0 ? lastError() : std::error_code{};
    return closeKeepingError(fd, error);
  }

  std::error_code remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return lastError();
    return {};
  }
};

}  // namespace

FileSystem& native::fileSystem() {
  static PosixFileSystem files;
  return files;
}

std::error_code lockDirectory(const std::string& directory, FileHandle& lock, FileInfo& info) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return closeKeepingError(fd, lastError());
  // flock, not fcntl: its lock belongs to this open directory, so it needs
  // no write access and no file of its own, and it dies with the process.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const std::error_code error =
        errno == EWOULDBLOCK ? std::make_error_code(std::errc::resource_unavailable_try_again)
                             : lastError();
    return closeKeepingError(fd, error);
  }
  lock = fd;
  info = describe(st);
  return {};
}

void releaseDirectory(FileHandle lock) {
  if (lock != kNoFile) ::close(fdOf(lock));
}

std::error_code checkDirectoryWritable(const std::string& directory) {
  // The effective ids decide, as they do for the removals themselves.
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return lastError();
  return {};
}

bool mayRemoveFrom(const FileInfo& directory, const FileInfo& entry) {
  const uid_t self = ::geteuid();
  if (self == 0) return true;
  return !directory.sticky || entry.owner == self || directory.owner == self;
}

void notifyServiceManager(const std::string& state) {
  // unset_environment 0: children of ours (none today) could notify too.
  (void)sd_notify(0, state.c_str());
}

bool serviceManagerListens() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0';
}

std::int64_t watchdogTimeoutMillis() {
  std::uint64_t micros = 0;
  if (sd_watchdog_enabled(0, &micros) <= 0) return 0;
  return static_cast<std::int64_t>(micros / 1000);
}

bool standardErrorIsJournal() {
  // The journal names the stream it gave us as "device:inode"; a stream
  // that was redirected since (a pipe, a terminal) is not it.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

std::uint64_t currentProcessId() { return static_cast<std::uint64_t>(::getpid()); }

bool processIsAlive(std::uint64_t processId) {
  if (processId == 0 || processId > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  // EPERM means it exists but belongs to someone else.
  return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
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
