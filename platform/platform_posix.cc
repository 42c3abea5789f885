// POSIX implementation of the platform layer.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <linux/capability.h>
#include <sys/syscall.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/access_posix.h"
#include "platform/held_directory_posix.h"
#include "platform/lock_holders_posix.h"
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

void logEvent(LogLevel, const std::string&) {
  // The journal takes standard error, with each line's priority.
}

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

bool hardLinksNeedAccess() {
  // fs.protected_hardlinks: with 1 the kernel refuses a link to anyone but
  // the file's owner or someone who may read and write it (or who holds
  // CAP_FOWNER). The kernel's own default is 0, whatever a distribution
  // sets at boot, so nothing is assumed where it cannot be read.
  const int fd = ::open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char value = '0';
  const bool read = ::read(fd, &value, 1) == 1;
  ::close(fd);
  return read && value == '1';
}

}  // namespace native

void logTrail(const std::string& text,
              const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::string> lines = {"MESSAGE=" + text, "PRIORITY=6",
                                    // Every step of every message: one query finds them all.
                                    "MESSAGE_ID=6f3a1c52e0b94d7f8a2b5c4d3e1f0a97",
                                    "SYSLOG_IDENTIFIER=spoolpacer"};
  for (const auto& [name, value] : fields) lines.push_back(name + "=" + value);
  std::vector<iovec> parts;
  parts.reserve(lines.size());
  for (std::string& line : lines) parts.push_back(iovec{line.data(), line.size()});
  // Where no journal runs, the entry goes nowhere, as it should.
  (void)::sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
}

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

std::int64_t nanosOf(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symlink;
  return FileType::other;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.type = typeOf(st.st_mode);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.permissions = static_cast<std::uint32_t>(st.st_mode & 0777);
  info.sticky = (st.st_mode & S_ISVTX) != 0;
  info.setId = (st.st_mode & (S_ISUID | S_ISGID)) != 0;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  info.modifiedNanos = nanosOf(st.st_mtim);
  info.changedNanos = nanosOf(st.st_ctim);
  return info;
}

std::int64_t nanosOf(const struct statx_timestamp& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// statx rather than stat for what only it answers: whether the file's
// attributes forbid its removal.
FileInfo infoOf(const struct statx& st) {
  FileInfo info;
  info.type = typeOf(st.stx_mode);
  info.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  info.inode = st.stx_ino;
  info.permissions = static_cast<std::uint32_t>(st.stx_mode & 0777);
  info.sticky = (st.stx_mode & S_ISVTX) != 0;
  info.setId = (st.stx_mode & (S_ISUID | S_ISGID)) != 0;
  info.owner = st.stx_uid;
  info.group = st.stx_gid;
  info.size = st.stx_size;
  info.allocated = st.stx_blocks * 512;
  info.links = st.stx_nlink;
  info.modifiedNanos = nanosOf(st.stx_mtime);
  info.changedNanos = nanosOf(st.stx_ctime);
  constexpr std::uint64_t kPinning = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  info.pinned = (st.stx_attributes & st.stx_attributes_mask & kPinning) != 0;
  return info;
}

std::error_code statusAt(int directory, const char* path, int flags, FileInfo& info) {
  struct statx st {};
  if (::statx(directory, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &st) != 0) {
    return lastError();
  }
  info = infoOf(st);
  return {};
}

// A lease's break is announced by SIGIO, whose default action ends the
// process. The mover asks at each step whether its lease still stands, so
// the signal itself is not needed.
void ignoreLeaseBreakSignal() {
  static const bool ignored = [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGIO, &action, nullptr) == 0;
  }();
  (void)ignored;
}

// Whether this host's kernel sees every writer of the file: not where other
// clients, servers or a user-space back end write it too. There a lease
// says nothing of them, and NFS even refuses one (EAGAIN, as if a writer
// held the file) whenever the server has not delegated the file to us.
bool seesAllWriters(int fd) {
  struct statfs about {};
  if (::fstatfs(fd, &about) != 0) return false;
  switch (static_cast<unsigned long>(about.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs, bindfs, ...)
    case 0x00C36400:  // Ceph
    case 0x01021997:  // 9P
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
    case 0x7461636F:  // OCFS2
    case 0x01161970:  // GFS2
    case 0x0BD00BD0:  // Lustre
      return false;
    default:
      return true;
  }
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A temporary nobody has written for this long is abandoned even where
// the file system cannot say whether its writer still holds it.
constexpr time_t kAbandonedAfterSeconds = 24 * 60 * 60;

// Whether a lock failed because the file system has no locks at all (an
// NFS mount without its lock manager) rather than because someone holds it.
bool locksUnsupported(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

class PosixFileSystem final : public FileSystem {
 public:
  std::error_code status(const std::string& path, bool followLinks, FileInfo& info) override {
    const posix::Located where(path);
    if (where.error()) return where.error();
    return statusAt(where.directory(), where.name(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW, info);
  }

  FileHandle openForStatus(const std::string& directory) override {
    // A path handle: no permission to read the directory is asked, only to
    // search it, which looking a name up needs anyway.
    const posix::Located where(directory);
    const int fd = ::openat(where.directory(), where.name(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? kNoFile : fd;
  }

  std::error_code statusIn(FileHandle directoryHandle, const std::string& directory,
                           std::string_view name, bool followLinks, FileInfo& info) override {
    // A name of the directory is never longer than this; one that is gets
    // the system's own answer by its path.
    char terminated[NAME_MAX + 1];
    if (directoryHandle == kNoFile || name.empty() || name.size() > NAME_MAX) {
      return FileSystem::statusIn(directoryHandle, directory, name, followLinks, info);
    }
    name.copy(terminated, name.size());
    terminated[name.size()] = '\0';
    return statusAt(fdOf(directoryHandle), terminated, followLinks ? 0 : AT_SYMLINK_NOFOLLOW, info);
  }

  std::error_code openForReading(const std::string& path, FileHandle& file,
                                 FileInfo& info) override {
    // O_NONBLOCK: a FIFO swapped in where a message file was must not hang
    // the mover until some writer appears. O_NOCTTY: a terminal swapped in
    // must not become ours, or its owner could hang us up. Regular files
    // ignore both.
    const posix::Located where(path);
    if (where.error()) return where.error();
    const int fd =
        ::openat(where.directory(), where.name(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return lastError();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return closeKeepingError(fd, lastError());
    file = fd;
    info = infoOf(st);
    return {};
  }

  std::error_code openBelow(const std::string& directory, const std::string& relative,
                            FileHandle& file, FileInfo& info) override {
#ifdef SYS_openat2
    const int base = [&] {
      const posix::Located where(directory);
      if (where.error()) errno = where.error().value();
      return where.error()
                 ? -1
                 : ::openat(where.directory(), where.name(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }();
    if (base < 0) return lastError();
    struct {
      std::uint64_t flags;
      std::uint64_t mode;
      std::uint64_t resolve;
    } how{O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0,
          0x04 /* RESOLVE_NO_SYMLINKS */ | 0x02 /* RESOLVE_NO_MAGICLINKS */ |
              0x08 /* RESOLVE_BENEATH */};
    const long fd = ::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how);
    const int failure = errno;
    ::close(base);
    // Kernels before 5.6 and some sandboxes lack it: a step at a time.
    if (fd < 0 && failure != ENOSYS && failure != EPERM) {
      return std::error_code(failure, std::generic_category());
    }
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(static_cast<int>(fd), &st) != 0) {
        return closeKeepingError(static_cast<int>(fd), lastError());
      }
      if (!S_ISREG(st.st_mode)) {
        return closeKeepingError(static_cast<int>(fd),
                                 std::make_error_code(std::errc::permission_denied));
      }
      file = static_cast<int>(fd);
      info = infoOf(st);
      return {};
    }
#endif
    return FileSystem::openBelow(directory, relative, file, info);
  }

  std::error_code openToLook(const std::string& path, FileHandle& file, FileInfo& info) override {
    // A descriptor open for reading keeps nobody out here.
    return openForReading(path, file, info);
  }

  std::error_code describe(FileHandle file, FileInfo& info) override {
    return statusAt(fdOf(file), "", AT_EMPTY_PATH, info);
  }

  std::error_code keepWritersAway(FileHandle file, bool& watched) override {
    watched = false;
    const int fd = fdOf(file);
    // A writer's own lock says it is not done: flock's, and the record
    // locks of fcntl and lockf, which flock does not see. A write lock of
    // the latter needs the file open for writing; flock takes none.
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) {
        if (posix::flockMayBeAWriters(fd)) return make_error_code(FileFault::inUse);
        break;
      }
      if (!locksUnsupported(errno)) return lastError();
      break;
    }
    struct flock wanted {};
    wanted.l_type = F_RDLCK;
    wanted.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &wanted) == 0 && wanted.l_type != F_UNLCK) {
      return make_error_code(FileFault::inUse);
    }
    // The kernel refuses a read lease while anyone has the file open for
    // writing, and breaks it when anyone opens it for writing later. It
    // needs the file's owner or CAP_LEASE, and a file system that knows
    // all its writers.
    if (!seesAllWriters(fd)) return {};
    ignoreLeaseBreakSignal();
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      watched = true;
      return {};
    }
    if (errno == EAGAIN) return make_error_code(FileFault::inUse);
    return {};
  }

  std::error_code findWriters(FileHandle file) override {
    // keepWritersAway's questions, each let go as soon as it is answered:
    // a shared flock, which no mover and no reader minds, and a read lease
    // held for as long as the call that takes it and the one that gives it
    // back.
    const int fd = fdOf(file);
    bool watched = false;
    const std::error_code error = keepWritersAway(file, watched);
    (void)::flock(fd, LOCK_UN);
    if (watched) (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return error;
  }

  std::error_code letReadersIn(FileHandle&) override {
    return {};  // no open file refuses a reader here
  }

  bool writerArrived(FileHandle file) override {
    // A lease being broken already reads as none.
    return ::fcntl(fdOf(file), F_GETLEASE) != F_RDLCK;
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
    const posix::Located where(path);
    if (where.error()) return where.error();
    const int fd = ::openat(where.directory(), where.name(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return lastError();
    // The lock tells sweepers, here or on other hosts, that the file is
    // being written. flock on NFS is carried as a whole-file POSIX lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (!locksUnsupported(errno)) {
        // A sweeper took the new file for a leftover and is removing it.
        return closeKeepingError(fd, std::make_error_code(std::errc::file_exists));
      }
    } else {
      // Or it got there before the lock, and the name is gone already.
      struct stat opened {};
      struct stat named {};
      if (::fstat(fd, &opened) != 0 ||
          ::fstatat(where.directory(), where.name(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          !sameFile(opened, named)) {
        return closeKeepingError(fd, std::make_error_code(std::errc::file_exists));
      }
    }
    file = fd;
    return {};
  }

  std::error_code openToRewrite(const std::string& path, FileHandle& file) override {
    const posix::Located where(path);
    if (where.error()) return where.error();
    const int fd =
        ::openat(where.directory(), where.name(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      // A link at the name, or something that is not a file to write.
      if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
        return std::make_error_code(std::errc::permission_denied);
      }
      return lastError();
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return closeKeepingError(fd, lastError());
    if (!S_ISREG(opened.st_mode)) {
      return closeKeepingError(fd, std::make_error_code(std::errc::permission_denied));
    }
    file = fd;
    return {};
  }

  std::error_code removeAbandoned(const std::string& path) override {
    // Never follows a link and never waits on a FIFO; only a regular file
    // is ever removed.
    const posix::Located where(path);
    if (where.error()) return where.error();
    const int fd = ::openat(where.directory(), where.name(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return lastError();
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return closeKeepingError(fd, lastError());
    if (!S_ISREG(opened.st_mode)) return closeKeepingError(fd, {});
    bool abandoned = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      abandoned = true;
    } else if (locksUnsupported(errno)) {
      abandoned = ::time(nullptr) - opened.st_mtim.tv_sec > kAbandonedAfterSeconds;
    }
    // Holding the lock, the name is removed only while it is still the
    // file examined.
    struct stat named {};
    std::error_code error;
    if (abandoned && ::fstatat(where.directory(), where.name(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(opened, named) && ::unlinkat(where.directory(), where.name(), 0) != 0) {
      error = lastError();
    }
    return closeKeepingError(fd, error);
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

  std::error_code seek(FileHandle file, std::uint64_t offset) override {
    if (::lseek(fdOf(file), static_cast<off_t>(offset), SEEK_SET) < 0) return lastError();
    return {};
  }

  std::error_code findData(FileHandle file, std::uint64_t from, std::uint64_t& start,
                           std::uint64_t& end) override {
    struct stat st {};
    if (::fstat(fdOf(file), &st) != 0) return lastError();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const off_t data = ::lseek(fdOf(file), static_cast<off_t>(from), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) {  // nothing but a hole from here on
        start = end = size;
        return {};
      }
      if (errno != EINVAL && errno != EOPNOTSUPP) return lastError();
      start = from;  // holes unknown here: all of it is data
      end = size;
      return {};
    }
    const off_t hole = ::lseek(fdOf(file), data, SEEK_HOLE);
    if (hole < 0) return lastError();
    start = static_cast<std::uint64_t>(data);
    end = static_cast<std::uint64_t>(hole);
    return {};
  }

  std::error_code setSize(FileHandle file, std::uint64_t size) override {
    if (::ftruncate(fdOf(file), static_cast<off_t>(size)) != 0) return lastError();
    return {};
  }

  std::error_code keepAccess(FileHandle file, FileHandle sourceFile,
                             const FileInfo& source) override {
    const auto permissions = static_cast<mode_t>(source.permissions & 0777);
    const auto withoutGroup = permissions & static_cast<mode_t>(~0070);
    // Permissions and list first, while the file is still ours: afterwards
    // a process with only the capability to change owners (the service)
    // could no longer change them.
    if (::fchmod(fdOf(file), permissions) != 0) return lastError();
    // A list that shuts the group out, or lets others in, is what makes the
    // permissions safe; without it the group's bits, which stood for the
    // list's mask, would say too much.
    const bool listKept = posix::keepAccessControlList(fdOf(file), fdOf(sourceFile));
    if (!listKept && ::fchmod(fdOf(file), withoutGroup) != 0) return lastError();
    // As mv does across file systems: the owner and group when the process
    // may set them. An unprivileged process can still hand the file to one
    // of its own groups.
    if (::fchown(fdOf(file), source.owner, source.group) == 0 ||
        ::fchown(fdOf(file), static_cast<uid_t>(-1), source.group) == 0) {
      return {};
    }
    // The file stays ours, in this process's group, whose members the
    // source never admitted.
    const bool hasList = listKept && posix::shutOutGroupOf(fdOf(file));
    if (!hasList && ::fchmod(fdOf(file), withoutGroup) != 0) return lastError();
    return {};
  }

  std::error_code link(FileHandle file, const std::string& path,
                       const std::string& newPath) override {
    // Locked first, so that no sweeper, which wants the file to itself,
    // takes the new name for a leftover; the lock goes when `file` is
    // closed. Shared, so that readers holding it do not stand in the way;
    // a writer holding it does. Held by a mere reader, the new name could
    // not be told from a leftover: the caller copies instead.
    if (::flock(fdOf(file), LOCK_SH | LOCK_NB) != 0 && !locksUnsupported(errno)) {
      if (errno != EWOULDBLOCK) return lastError();
      return posix::flockMayBeAWriters(fdOf(file))
                 ? make_error_code(FileFault::inUse)
                 : std::make_error_code(std::errc::resource_unavailable_try_again);
    }
    // By name, not through /proc: the service may run without it. The
    // name may have been swapped since the file was opened, so what it
    // linked is checked, and undone when it is not the file.
    const posix::Located from(path);
    const posix::Located to(newPath);
    if (from.error()) return from.error();
    if (to.error()) return to.error();
    if (::linkat(from.directory(), from.name(), to.directory(), to.name(), 0) != 0) {
      return lastError();
    }
    struct stat opened {};
    struct stat linked {};
    if (::fstat(fdOf(file), &opened) == 0 &&
        ::fstatat(to.directory(), to.name(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(opened, linked)) {
      return {};
    }
    ::unlinkat(to.directory(), to.name(), 0);
    // Either the name was given to another file meanwhile, or the file
    // system shows each name of a file as a file of its own (sshfs, CIFS
    // without server inode numbers), and the link cannot be proven to be
    // the file: then it is not used at all.
    struct stat named {};
    if (::fstatat(from.directory(), from.name(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(opened, named)) {
      return std::make_error_code(std::errc::not_supported);
    }
    // There even the open file and its own name differ.
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && numbersFilesByName(path.substr(0, slash))) {
      return std::make_error_code(std::errc::not_supported);
    }
    return make_error_code(FileFault::nameReplaced);
  }

  std::error_code touch(const std::string& path, const FileInfo& expected,
                        std::int64_t modifiedNanos) override {
    const posix::Located where(path);
    if (where.error()) return where.error();
    const int fd = ::openat(where.directory(), where.name(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return lastError();
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return closeKeepingError(fd, lastError());
    if (!infoOf(opened).sameFileAs(expected)) {
      return closeKeepingError(fd, make_error_code(FileFault::nameReplaced));
    }
    // Both times "now": the one change the right to write the file allows,
    // without owning it. A time of its own: the last write only.
    timespec times[2] = {{0, UTIME_OMIT},
                         {static_cast<time_t>(modifiedNanos / 1'000'000'000),
                          static_cast<long>(modifiedNanos % 1'000'000'000)}};
    if (times[1].tv_nsec < 0) {
      times[1].tv_sec -= 1;
      times[1].tv_nsec += 1'000'000'000;
    }
    const std::error_code error = ::futimens(fd, modifiedNanos == kNow ? nullptr : times) != 0
                                      ? lastError()
                                      : std::error_code{};
    return closeKeepingError(fd, error);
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

  std::error_code rename(FileHandle file, const std::string& from, const std::string& to) override {
    // The file stays open, and so locked, until its name has moved on: no
    // sweeper can take it in between.
    struct stat opened {};
    struct stat named {};
    if (::fstat(fdOf(file), &opened) != 0) return closeKeepingError(fdOf(file), lastError());
    const posix::Located source(from);
    const posix::Located target(to);
    if (source.error()) return closeKeepingError(fdOf(file), source.error());
    if (target.error()) return closeKeepingError(fdOf(file), target.error());
    if (::fstatat(source.directory(), source.name(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      return closeKeepingError(fdOf(file), lastError());
    }
    if (!sameFile(opened, named)) {
      return closeKeepingError(fdOf(file), make_error_code(FileFault::nameReplaced));
    }
    const std::error_code error =
        ::renameat(source.directory(), source.name(), target.directory(), target.name()) != 0
            ? lastError()
            : std::error_code{};
    return closeKeepingError(fdOf(file), error);
  }

  std::error_code renameIfSame(const std::string& from, const FileInfo& expected,
                               const std::string& to) override {
    const posix::Located source(from);
    const posix::Located target(to);
    if (source.error()) return source.error();
    if (target.error()) return target.error();
    struct stat named {};
    if (::fstatat(source.directory(), source.name(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      return lastError();
    }
    if (!infoOf(named).sameFileAs(expected)) return make_error_code(FileFault::nameReplaced);
    if (::renameat(source.directory(), source.name(), target.directory(), target.name()) != 0) {
      return lastError();
    }
    return {};
  }

  std::error_code moveIfSame(const std::string& from, const FileInfo& expected,
                             const std::string& to) override {
    const posix::Located source(from);
    const posix::Located target(to);
    if (source.error()) return source.error();
    if (target.error()) return target.error();
    struct stat named {};
    if (::fstatat(source.directory(), source.name(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      return lastError();
    }
    if (!infoOf(named).sameFileAs(expected)) return make_error_code(FileFault::nameReplaced);
    if (::renameat2(source.directory(), source.name(), target.directory(), target.name(),
                    RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno != EINVAL || !S_ISREG(named.st_mode)) return lastError();
    // A file system that cannot rename without replacing (NFS): a second
    // name, which is never made over anything, then the first one goes.
    if (::linkat(source.directory(), source.name(), target.directory(), target.name(), 0) != 0) {
      return lastError();
    }
    if (::unlinkat(source.directory(), source.name(), 0) != 0) {
      const std::error_code error = lastError();
      ::unlinkat(target.directory(), target.name(), 0);
      return error;
    }
    return {};
  }

  std::error_code moveOpen(FileHandle file, const std::string& from,
                           const std::string& to) override {
    // No rename through a descriptor here: the name is checked to be the
    // file, and the name moved.
    FileInfo opened;
    if (const std::error_code error = describe(file, opened)) return error;
    return moveIfSame(from, opened, to);
  }

  std::error_code makeDirectory(const std::string& path) override {
    const posix::Located where(path);
    if (where.error()) return where.error();
    if (::mkdirat(where.directory(), where.name(), 0700) != 0) return lastError();
    const int fd = ::openat(where.directory(), where.name(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return lastError();
    // Whatever the umask or the spool's default access control list would
    // give it, it is ours alone: no list entries, none handed down.
    std::error_code error;
    if (::fchmod(fd, 0700) != 0) error = lastError();
    if (acl_t minimal = ::acl_from_mode(0700)) {
      if (::acl_set_fd(fd, minimal) != 0 && errno != ENOTSUP && !error) error = lastError();
      ::acl_free(minimal);
    }
    if (::fremovexattr(fd, "system.posix_acl_default") != 0 && errno != ENODATA &&
        errno != ENOTSUP && !error) {
      error = lastError();
    }
    return closeKeepingError(fd, error);
  }

  std::error_code removeDirectory(const std::string& path) override {
    const posix::Located where(path);
    if (where.error())
      return where.error() == std::errc::no_such_file_or_directory ? std::error_code{}
                                                                   : where.error();
    if (::unlinkat(where.directory(), where.name(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return lastError();
    }
    return {};
  }

  std::error_code syncDirectory(const std::string& directory) override {
    const posix::Located where(directory);
    if (where.error()) return where.error();
    const int fd =
        ::openat(where.directory(), where.name(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return lastError();
    const std::error_code error = ::fsync(fd) != 0 ? lastError() : std::error_code{};
    return closeKeepingError(fd, error);
  }

  std::error_code remove(const std::string& path) override {
    const posix::Located where(path);
    if (where.error())
      return where.error() == std::errc::no_such_file_or_directory ? std::error_code{}
                                                                   : where.error();
    if (::unlinkat(where.directory(), where.name(), 0) != 0 && errno != ENOENT) return lastError();
    return {};
  }
};

}  // namespace

FileSystem& native::fileSystem() {
  static PosixFileSystem files;
  return files;
}

std::string accountTag() { return std::to_string(::geteuid()); }

std::error_code checkOwnDirectory(const std::string& directory, FileInfo& info) {
  const posix::Located where(directory);
  if (where.error()) return where.error();
  const int fd = ::openat(where.directory(), where.name(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A link, or anything but a directory, under the name.
    if (errno == ENOTDIR || errno == ELOOP)
      return std::make_error_code(std::errc::permission_denied);
    return lastError();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return closeKeepingError(fd, lastError());
  const bool owned = S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  const bool own = owned && posix::onlyOwnerMayChange(fd, st.st_mode);
  info = infoOf(st);
  if (own) return closeKeepingError(fd, {});
  return closeKeepingError(fd, owned ? make_error_code(FileFault::openToOthers)
                                     : std::make_error_code(std::errc::permission_denied));
}

namespace {

// The directory at `directory`, open for the *at calls; -1 with errno set
// when it cannot be.
int openDirectory(const std::string& directory) {
  const posix::Located where(directory);
  if (where.error()) {
    errno = where.error().value();
    return -1;
  }
  return ::openat(where.directory(), where.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A descriptor closed when it goes out of scope.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const int fd;
};

}  // namespace

bool numbersFilesByName(const std::string& directory) {
  const Descriptor at(openDirectory(directory));
  struct stat there {};
  if (at.fd < 0 || ::fstat(at.fd, &there) != 0) return false;
  static std::vector<std::pair<dev_t, bool>> known;
  for (const auto& [device, byName] : known) {
    if (device == there.st_dev) return byName;
  }
  const std::string probe = "name-probe-" + std::to_string(::getpid());
  const std::string second = probe + "-2";
  const int fd = ::openat(at.fd, probe.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat made {};
  struct stat again {};
  const bool linked =
      ::fstat(fd, &made) == 0 && ::linkat(at.fd, probe.c_str(), at.fd, second.c_str(), 0) == 0;
  const bool byName = linked &&
                      ::fstatat(at.fd, second.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
                      !sameFile(made, again);
  ::close(fd);
  if (linked) ::unlinkat(at.fd, second.c_str(), 0);
  ::unlinkat(at.fd, probe.c_str(), 0);
  if (linked) known.emplace_back(there.st_dev, byName);
  return byName;
}

std::string ownershipMisshown(const std::string& directory) {
  const Descriptor at(openDirectory(directory));
  if (at.fd < 0) return {};
  const std::string probe = ".spoolpacer-owner-probe-" + std::to_string(::getpid());
  const int fd = ::openat(at.fd, probe.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  // Through the descriptor of the file just made: nobody can have put
  // another in its place.
  struct stat made {};
  const bool seen = ::fstat(fd, &made) == 0;
  ::close(fd);
  ::unlinkat(at.fd, probe.c_str(), 0);
  if (!seen) return {};
  if (made.st_uid != ::geteuid()) {
    return "shows every file made there as account " + std::to_string(made.st_uid) + "'s";
  }
  if ((made.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(made.st_mode & 07777));
    return std::string("shows every file made there as open to others (mode ") + mode + ")";
  }
  return {};
}

std::error_code lockFile(const std::string& path, int waitMillis, FileHandle& lock) {
  const posix::Located where(path);
  if (where.error()) return where.error();
  const int fd = ::openat(where.directory(), where.name(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return lastError();
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return closeKeepingError(fd, lastError());
  // The account's own, or, where the file system shows every file as one
  // account's (a view), that account's as its directory is: looked at only
  // then.
  const auto asItsDirectory = [&] {
    struct stat directory {};
    const std::size_t slash = path.rfind('/');
    const bool looked =
        where.held() ? ::fstat(where.directory(), &directory) == 0
                     : ::stat(slash == std::string::npos ? "." : path.substr(0, slash + 1).c_str(),
                              &directory) == 0;
    return looked && directory.st_uid == opened.st_uid;
  };
  if (!S_ISREG(opened.st_mode) || (opened.st_uid != ::geteuid() && !asItsDirectory())) {
    return closeKeepingError(fd, std::make_error_code(std::errc::permission_denied));
  }
  // flock: it belongs to this open file and dies with the process; NFS
  // carries it as a lock of the whole file, which the write access allows.
  for (int waited = 0;; waited += 10) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    // A file system without locks: nothing to hold, and nothing others
    // could hold against us either.
    if (locksUnsupported(errno)) break;
    if (errno != EWOULDBLOCK) return closeKeepingError(fd, lastError());
    if (waited >= waitMillis) {
      return closeKeepingError(fd, std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    sleepFor(0, 10'000'000);
  }
  lock = fd;
  return {};
}

void unlockFile(FileHandle lock) {
  if (lock != kNoFile) ::close(fdOf(lock));
}

std::error_code checkDirectoryWritable(const std::string& directory) {
  // The effective ids decide, as they do for the removals themselves.
  const posix::Located where(directory);
  if (where.error()) return where.error();
  if (::faccessat(where.directory(), where.name(), W_OK | X_OK, AT_EACCESS) != 0) {
    return lastError();
  }
  return {};
}

int runUnderServiceManager(const std::function<int()>& program) {
  // systemd starts us as any other program and listens on NOTIFY_SOCKET.
  return program();
}

bool stopRequested() {
  // systemd asks with a signal (SIGINT, the unit's KillSignal).
  return false;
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

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string commandLineHint(const std::vector<std::string>&) {
  // The shell has split the line already, and its quoting is its own.
  return {};
}

const char kPathSeparator = '/';

bool isPathSeparator(char c) { return c == '/'; }

const bool kPathsHaveDrives = false;

std::uint64_t currentProcessId() { return static_cast<std::uint64_t>(::getpid()); }

std::vector<ProgramHolding> programsHolding(const std::string& path) {
  std::vector<ProgramHolding> found;
  const posix::Located where(path);
  if (where.error()) return found;
  const int fd = ::openat(where.directory(), where.name(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return found;
  for (const long pid : posix::exclusiveFlockHolders(fd)) {
    std::string name = "?";
    if (std::FILE* comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
      char text[64] = {};
      if (std::fgets(text, sizeof text, comm) != nullptr) {
        name = text;
        if (!name.empty() && name.back() == '\n') name.pop_back();
      }
      std::fclose(comm);
    }
    found.push_back({static_cast<std::uint64_t>(pid), name});
  }
  ::close(fd);
  return found;
}

std::optional<bool> runsThisProgram(std::uint64_t pid) {
  // The command name, which every account may read, where the program's
  // path may be out of sight (another account's process, hidepid).
  const auto commandOf = [](const std::string& process) -> std::optional<std::string> {
    std::FILE* file = std::fopen(("/proc/" + process + "/comm").c_str(), "re");
    if (file == nullptr) return std::nullopt;
    char name[64] = {};
    const bool read = std::fgets(name, sizeof name, file) != nullptr;
    std::fclose(file);
    if (!read) return std::nullopt;
    return std::string(name);
  };
  const std::optional<std::string> own = commandOf("self");
  if (!own) return std::nullopt;
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  const std::optional<std::string> theirs = commandOf(std::to_string(pid));
  if (!theirs) return std::nullopt;  // hidden from this account
  return *theirs == *own;
}

std::tm utcTime(std::time_t seconds) {
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return utc;
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::error_code availableSpace(const std::string& directory, std::uint64_t& bytes) {
  struct statvfs about {};
  if (::statvfs(directory.c_str(), &about) != 0) return lastError();
  // File systems that keep no account (ramfs, some FUSE file systems) say
  // they have no blocks at all; they have no known limit either.
  if (about.f_blocks == 0) return std::make_error_code(std::errc::not_supported);
  bytes = static_cast<std::uint64_t>(about.f_bavail) * about.f_frsize;
  return {};
}

std::optional<std::vector<std::string>> namesIn(const std::string& directory,
                                                const FileInfo& file) {
  std::vector<std::string> names;
  const int fd = openDirectory(directory);
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(fd < 0 ? nullptr : ::fdopendir(fd), ::closedir);
  if (fd >= 0 && !dir) ::close(fd);
  if (!dir) return std::nullopt;
  // The entries' own inode numbers first, which cost no look at the file;
  // a match is then looked at, for its device.
  while (const dirent* entry = ::readdir(dir.get())) {
    if (static_cast<std::uint64_t>(entry->d_ino) != file.inode) continue;
    struct stat named {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        infoOf(named).sameFileAs(file)) {
      names.push_back(directory + "/" + entry->d_name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string spaceLacking(const std::string& directory, std::error_code error) {
  if (error == std::errc::no_space_on_device) {
    struct statvfs about {};
    if (::statvfs(directory.c_str(), &about) == 0 && about.f_files > 0 && about.f_favail == 0) {
      return "its file system has no free inodes left";
    }
    return "its file system has no free space left for this account";
  }
  if (error.category() == std::generic_category() && error.value() == EDQUOT) {
    return "this account's disk quota there is used up";
  }
  return {};
}

std::string locksStayOnThisHost(const std::string& directory) {
  constexpr long kFuseMagic = 0x65735546;
  struct statfs about {};
  struct stat there {};
  if (::statfs(directory.c_str(), &about) != 0 || about.f_type != kFuseMagic ||
      ::stat(directory.c_str(), &there) != 0) {
    return {};
  }
  // Which FUSE file system it is, by its device in the mount table:
  // "id parent major:minor root point options... - type source ...".
  std::FILE* table = std::fopen("/proc/self/mountinfo", "re");
  if (table == nullptr) return {};
  const std::string device =
      std::to_string(major(there.st_dev)) + ":" + std::to_string(minor(there.st_dev));
  std::string type;
  char line[4096];
  while (type.empty() && std::fgets(line, sizeof line, table) != nullptr) {
    const std::string_view entry(line);
    const std::size_t third = entry.find(' ', entry.find(' ') + 1) + 1;
    const std::size_t separator = entry.find(" - ");
    if (third == 0 || separator == std::string_view::npos ||
        entry.substr(third, device.size() + 1) != device + " ") {
      continue;
    }
    const std::string_view rest = entry.substr(separator + 3);
    type = std::string(rest.substr(0, rest.find(' ')));
  }
  std::fclose(table);
  // Each of these answers a lock from this host's kernel alone.
  for (const char* local :
       {"fuse.sshfs", "fuse.s3fs", "fuse.rclone", "fuse.gcsfuse", "fuse.goofys"}) {
    if (type == local) return type;
  }
  return {};
}

bool volumeUnreachable(std::error_code error) {
  if (error.category() != std::generic_category()) return false;
  switch (error.value()) {
    case ENOTCONN:  // FUSE: the file system's process lost its servers, or ended
    case ESTALE:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
      return true;
    default:
      return false;
  }
}

std::error_code listDirectory(const std::string& directory,
                              const std::function<void(std::string_view, EntryType)>& visit) {
  const int fd = openDirectory(directory);
  if (fd < 0) return lastError();
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) return closeKeepingError(fd, lastError());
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

bool hasEntryNamed(const std::string& directory, const std::string& name) {
  // Listing is the only portable way to see how a file system spells a
  // name; it is asked only where a file to be replaced already exists.
  bool found = false;
  (void)listDirectory(directory, [&](std::string_view entry, EntryType) {
    if (entry == name) found = true;
  });
  return found;
}

bool isShortNameOfAnother(const std::string&, const std::string&) { return false; }

std::string folderAsUsed(const std::string& folder) { return folder; }

}  // namespace spoolpacer::platform
