#include "platform/lock_holders_posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <acl/libacl.h>
#include <linux/capability.h>
#include <sys/acl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace spoolpacer::platform::posix {
namespace {

// A process holding a lock, as the system reports its account.
struct LockHolder {
  uid_t uid = 0;  // the ids it is given access by
  gid_t gid = 0;
  std::vector<gid_t> groups;
  bool overridesAccess = false;  // CAP_DAC_OVERRIDE
};

// The value of the line of /proc/<pid>/status that starts with `key`.
std::string statusField(const std::string& status, const char* key) {
  const std::size_t at = status.find(std::string("\n") + key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + 1 + std::strlen(key);
  return status.substr(from, status.find('\n', from) - from);
}

// The process's account, from its status in `process` (its /proc/<pid>);
// nullopt where that cannot be read.
std::optional<LockHolder> lockHolder(int process) {
  const int fd = ::openat(process, "status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string status = "\n";
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    status.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  unsigned long real = 0, effective = 0, saved = 0, fsId = 0;
  unsigned long long capabilities = 0;
  LockHolder holder;
  if (std::sscanf(statusField(status, "Uid:").c_str(), "%lu %lu %lu %lu", &real, &effective, &saved,
                  &fsId) != 4) {
    return std::nullopt;
  }
  holder.uid = static_cast<uid_t>(fsId);
  if (std::sscanf(statusField(status, "Gid:").c_str(), "%lu %lu %lu %lu", &real, &effective, &saved,
                  &fsId) != 4) {
    return std::nullopt;
  }
  holder.gid = static_cast<gid_t>(fsId);
  const std::string groups = statusField(status, "Groups:");
  for (const char* at = groups.c_str(); *at != '\0';) {
    char* end = nullptr;
    const unsigned long group = std::strtoul(at, &end, 10);
    if (end == at) break;
    holder.groups.push_back(static_cast<gid_t>(group));
    at = end;
  }
  if (std::sscanf(statusField(status, "CapEff:").c_str(), "%llx", &capabilities) == 1) {
    holder.overridesAccess = (capabilities >> CAP_DAC_OVERRIDE) & 1U;
  }
  return holder;
}

// Whether `holder` may open the file `fd` for writing, by its mode and
// access control list, as the kernel would decide.
bool holderMayWrite(const LockHolder& holder, int fd, const struct stat& file) {
  if (holder.overridesAccess) return true;
  if (holder.uid == file.st_uid) return (file.st_mode & S_IWUSR) != 0;
  const auto member = [&](gid_t group) {
    return group == holder.gid ||
           std::find(holder.groups.begin(), holder.groups.end(), group) != holder.groups.end();
  };
  acl_t acl = ::acl_get_fd(fd);
  if (acl != nullptr && ::acl_equiv_mode(acl, nullptr) == 1) {
    bool userNamed = false, userWrites = false, groupMatched = false, groupWrites = false;
    bool maskWrites = true, otherWrites = false;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
      acl_tag_t tag;
      acl_permset_t permissions;
      if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permissions) != 0) continue;
      const bool writes = acl_get_perm(permissions, ACL_WRITE) == 1;
      void* qualifier = tag == ACL_USER || tag == ACL_GROUP ? acl_get_qualifier(entry) : nullptr;
      if (tag == ACL_USER && qualifier != nullptr &&
          *static_cast<uid_t*>(qualifier) == holder.uid) {
        userNamed = true;
        userWrites = writes;
      } else if ((tag == ACL_GROUP_OBJ && member(file.st_gid)) ||
                 (tag == ACL_GROUP && qualifier != nullptr &&
                  member(*static_cast<gid_t*>(qualifier)))) {
        groupMatched = true;
        groupWrites = groupWrites || writes;
      } else if (tag == ACL_MASK) {
        maskWrites = writes;
      } else if (tag == ACL_OTHER) {
        otherWrites = writes;
      }
      if (qualifier != nullptr) acl_free(qualifier);
    }
    acl_free(acl);
    if (userNamed) return userWrites && maskWrites;
    if (groupMatched) return groupWrites && maskWrites;
    return otherWrites;
  }
  if (acl != nullptr) acl_free(acl);
  if (member(file.st_gid)) return (file.st_mode & S_IWGRP) != 0;
  return (file.st_mode & S_IWOTH) != 0;
}

// The whole of a small file under /proc, or nullopt where it cannot be
// read.
std::optional<std::string> readProcFile(int directory, const char* name) {
  const int fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

// Whether one of the open files in `fds` (a process's /proc/<pid>/fd) is
// `file` and holds an exclusive flock on it. The kernel lists in a file's
// fdinfo the locks taken through that very open file, whichever process
// took them. Attributes are taken as the system has them at hand: a hung
// network file system elsewhere must not hang the mover.
bool holdsExclusiveFlock(int fds, int fdinfo, const struct stat& file) {
  DIR* entries = ::fdopendir(::dup(fds));
  if (entries == nullptr) return false;
  bool holds = false;
  while (const dirent* entry = ::readdir(entries)) {
    if (entry->d_name[0] == '.') continue;
    struct statx target {};
    if (::statx(fds, entry->d_name, AT_STATX_DONT_SYNC, STATX_INO, &target) != 0 ||
        target.stx_ino != file.st_ino ||
        makedev(target.stx_dev_major, target.stx_dev_minor) != file.st_dev) {
      continue;
    }
    const std::optional<std::string> info = readProcFile(fdinfo, entry->d_name);
    if (!info) continue;
    // "lock:\t1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
    for (std::size_t at = info->find("lock:"); at != std::string::npos;
         at = info->find("lock:", at + 1)) {
      const std::string line = info->substr(at, info->find('\n', at) - at);
      if (line.find(" FLOCK ") != std::string::npos && line.find(" WRITE ") != std::string::npos) {
        holds = true;
      }
    }
    if (holds) break;
  }
  ::closedir(entries);
  return holds;
}

}  // namespace

bool flockMayBeAWriters(int fd) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) return true;
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return true;
  bool seen = false;
  bool writer = false;
  while (!writer) {
    const dirent* entry = ::readdir(processes);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const int process =
        ::openat(dirfd(processes), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (process < 0) continue;  // gone since the listing
    // Once a holder is seen, a process that may not write the file cannot
    // change the answer, and its open files (an attacker's thousands) are
    // not read at all.
    const std::optional<LockHolder> account = lockHolder(process);
    const bool mayWrite = !account || holderMayWrite(*account, fd, file);
    if (seen && !mayWrite) {
      ::close(process);
      continue;
    }
    // A process whose open files are not ours to see (another account's,
    // to an account without CAP_SYS_PTRACE; one with more capabilities
    // than ours) could share the lock only with a holder we see if that
    // holder had handed its open file across accounts: it is left out,
    // and where it leaves no holder seen, the lock counts.
    const int fds = ::openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fdinfo =
        fds < 0 ? -1 : ::openat(process, "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdinfo >= 0 && holdsExclusiveFlock(fds, fdinfo, file)) {
      seen = true;
      writer = mayWrite;
    }
    if (fdinfo >= 0) ::close(fdinfo);
    if (fds >= 0) ::close(fds);
    ::close(process);
  }
  ::closedir(processes);
  return writer || !seen;
}

std::vector<long> exclusiveFlockHolders(int fd) {
  std::vector<long> holders;
  struct stat file {};
  if (::fstat(fd, &file) != 0) return holders;
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return holders;
  while (const dirent* entry = ::readdir(processes)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const int process =
        ::openat(dirfd(processes), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (process < 0) continue;
    const int fds = ::openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fdinfo =
        fds < 0 ? -1 : ::openat(process, "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdinfo >= 0 && holdsExclusiveFlock(fds, fdinfo, file)) holders.push_back(pid);
    if (fdinfo >= 0) ::close(fdinfo);
    if (fds >= 0) ::close(fds);
    ::close(process);
  }
  ::closedir(processes);
  return holders;
}

}  // namespace spoolpacer::platform::posix
