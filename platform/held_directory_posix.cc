/*
 * Keeps a process-wide list of held directories, each a path with an open descriptor, and turns
 * paths at or below them into lookups relative to that descriptor. hold() opens a directory,
 * compares its device and inode with the expected ones and lists it; release() takes it off again.
 * A Located built in between searches the list, opens the directory that contains the last name
 * where that lies deeper, and closes it when destroyed. One mutex guards the list.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/held_directory.h"
#include "platform/held_directory_posix.h"

namespace spoolpacer::platform {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

struct Held {
  std::string path;
  int fd;
};

// Few at a time: the keepings of the input and of the output.
std::mutex heldLock;
std::vector<Held>& heldDirectories() {
  static std::vector<Held> all;
  return all;
}

bool isAtOrBelow(const std::string& path, const std::string& directory) {
  // The character after the prefix must be a slash: with /spool/a held, /spool/a/x matches and
  // /spool/ab does not.
  return path.starts_with(directory) &&
         (path.size() == directory.size() || path[directory.size()] == '/');
}

// The directory `steps` below `base`, following no link, leaving `base`
// at no step.
int openBeneath(int base, const std::string& steps) {
#ifdef SYS_openat2
  struct {
    std::uint64_t flags;
    std::uint64_t mode;
    std::uint64_t resolve;
  } how{O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
        0x04 /* RESOLVE_NO_SYMLINKS */ | 0x02 /* RESOLVE_NO_MAGICLINKS */ |
            0x08 /* RESOLVE_BENEATH */};
  const long fd = ::syscall(SYS_openat2, base, steps.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  // Kernels before 5.6 and some sandboxes lack it: a step at a time.
  if (errno != ENOSYS && errno != EPERM) return -1;
#endif
  // For a/b the loop opens a, then b from a's descriptor, then closes a's. A .. step is refused
  // outright with EXDEV, the error openat2 gives for a path that leaves its base.
  int at = base;
  std::size_t start = 0;
  while (start <= steps.size()) {
    std::size_t end = steps.find('/', start);
    if (end == std::string::npos) end = steps.size();
    const std::string step = steps.substr(start, end - start);
    start = end + 1;
    if (step.empty() || step == ".") continue;
    int next = -1;
    if (step == "..") {
      errno = EXDEV;
    } else {
      next = ::openat(at, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // Saved because close() may overwrite errno; base is the caller's and stays open.
    const int failure = errno;
    if (at != base) ::close(at);
    if (next < 0) {
      errno = failure;
      return -1;
    }
    at = next;
  }
  // With nothing but empty or . steps, base is opened anew, so that the caller gets a descriptor
  // of its own to close.
  return at == base ? ::openat(base, ".", O_PATH | O_DIRECTORY | O_CLOEXEC) : at;
}

}  // namespace

namespace posix {

Located::Located(const std::string& path) : at(AT_FDCWD), leaf(path) {
  int base = -1;
  std::size_t baseLength = 0;
  {
    const std::lock_guard<std::mutex> guard(heldLock);
    for (const Held& each : heldDirectories()) {
      // The longest match wins: with /s and /s/a both held, /s/a/f goes through /s/a.
      if (isAtOrBelow(path, each.path) && (base < 0 || each.path.size() > baseLength)) {
        base = each.fd;
        baseLength = each.path.size();
      }
    }
  }
  if (base < 0) return;
  throughHeld = true;
  std::string_view rest(path);
  rest.remove_prefix(baseLength);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::size_t slash = rest.rfind('/');
  at = base;
  // The held directory itself is "." in it.
  const std::string_view last = rest.empty()                      ? std::string_view(".")
                                : slash == std::string_view::npos ? rest
                                                                  : rest.substr(slash + 1);
  leaf.assign(last.data(), last.size());
  if (rest.empty()) return;
  if (slash == std::string_view::npos) return;
  // For x/y/f below the held directory, x/y is opened here and the leaf is f.
  opened = openBeneath(base, std::string(rest.substr(0, slash)));
  if (opened < 0) failure = lastError();
  at = opened;
}

Located::~Located() {
  if (opened >= 0) ::close(opened);
}

}  // namespace posix

std::error_code HeldDirectory::hold(const std::string& path, const FileInfo& expected,
                                    bool followLink) {
  // Done first, so that the new path is not looked up through this object's old directory; other
  // held ones still apply.
  release();
  int fd = -1;
  {
    const posix::Located where(path);
    if (where.error()) return where.error();
    fd = ::openat(where.directory(), where.name(),
                  O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  }
  if (fd < 0)
    return errno == ELOOP ? std::make_error_code(std::errc::permission_denied) : lastError();
  struct stat st {};
  // Checked on the descriptor, not the path, so what is compared is what gets held.
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != expected.device ||
      static_cast<std::uint64_t>(st.st_ino) != expected.inode) {
    ::close(fd);
    return make_error_code(FileFault::nameReplaced);
  }
  {
    const std::lock_guard<std::mutex> guard(heldLock);
    heldDirectories().push_back({path, fd});
  }
  handle = fd;
  heldPath = path;
  return {};
}

void HeldDirectory::release() {
  if (handle == kNoFile) return;
  const int fd = static_cast<int>(std::exchange(handle, kNoFile));
  {
    const std::lock_guard<std::mutex> guard(heldLock);
    // Unlisted before the close, since the system may then give the same number to another file,
    // which later lookups would use.
    std::erase_if(heldDirectories(), [fd](const Held& each) { return each.fd == fd; });
  }
  ::close(fd);
  heldPath.clear();
}

std::string HeldDirectory::whereNow() const {
  if (handle == kNoFile) return {};
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(handle);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  // readlink() cuts a long target off silently, so a full buffer counts as unknown.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return {};
  return std::string(target, static_cast<std::size_t>(length));
}

}  // namespace spoolpacer::platform
