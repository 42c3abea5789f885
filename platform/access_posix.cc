#include "platform/access_posix.h"

#include <acl/libacl.h>
#include <errno.h>
#include <linux/capability.h>
#include <sys/acl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/platform.h"

namespace spoolpacer::platform {

namespace {

int fdOf(FileHandle file) { return static_cast<int>(file); }

// The group's entry of an access control list loses its rights: for a
// copy that could not keep its source's group.
void shutOutOwningGroup(acl_t acl) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t permissions;
    if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_GROUP_OBJ &&
        acl_get_permset(entry, &permissions) == 0) {
      acl_clear_perms(permissions);
      acl_set_permset(entry, permissions);
    }
  }
}

}  // namespace

namespace posix {

bool onlyOwnerMayChange(int fd, mode_t mode) {
  if ((mode & 022) != 0) return false;
  // An access control list may let others in where the mode does not show
  // it, now or in what it hands down to new files.
  if (acl_t acl = ::acl_get_fd(fd)) {
    const bool plain = ::acl_equiv_mode(acl, nullptr) == 0;
    ::acl_free(acl);
    if (!plain) return false;
  }
  // The list it hands down, asked of the open directory, not of a name
  // that may lead elsewhere by now: none at all, or a header and no
  // entry.
  constexpr ssize_t kHeaderOnly = 4;
  return ::fgetxattr(fd, "system.posix_acl_default", nullptr, 0) <= kHeaderOnly;
}

bool keepAccessControlList(int file, int source) {
  acl_t acl = ::acl_get_fd(source);
  if (acl == nullptr) return true;  // the source's file system has none
  // 1: the list holds more than the three entries the permissions show.
  const bool kept = ::acl_equiv_mode(acl, nullptr) != 1 || ::acl_set_fd(file, acl) == 0;
  ::acl_free(acl);
  return kept;
}

bool shutOutGroupOf(int file) {
  acl_t acl = ::acl_get_fd(file);
  if (acl == nullptr) return false;
  shutOutOwningGroup(acl);
  const bool done = ::acl_set_fd(file, acl) == 0;
  ::acl_free(acl);
  return done;
}

}  // namespace posix

bool othersMayRenameIn(const FileInfo& directory) {
  return (directory.permissions & 022) != 0 && !directory.sticky;
}

bool mayRemoveFrom(const FileInfo& directory, const FileInfo& entry) {
  const uid_t self = ::geteuid();
  if (self == 0) return true;
  return !directory.sticky || entry.owner == self || directory.owner == self;
}

namespace {

bool mayChangeOwners() {
  if (::geteuid() == 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_CHOWN)].effective & CAP_TO_MASK(CAP_CHOWN)) != 0;
}

bool isOwnGroup(gid_t group) {
  if (group == ::getegid()) return true;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return count >= 0 && std::find(groups.begin(), groups.begin() + count, group) != groups.end();
}

bool hasExtendedList(acl_t acl) { return acl != nullptr && ::acl_equiv_mode(acl, nullptr) == 1; }

}  // namespace

bool copyKeepsAccessOf(const std::string& outputDirectory, FileHandle sourceFile,
                       const FileInfo& source) {
  // A copy drops the set-id bits.
  if (source.setId) return false;
  // A copy is the source's owner's and group's only where keepAccess may
  // make it so; otherwise it is the mover's.
  const bool own = source.owner == ::geteuid() && isOwnGroup(source.group);
  if (!own && !mayChangeOwners()) return false;
  // A copy takes the source's access control list where it has one, and
  // otherwise what the output directory's default list gives new files.
  acl_t list = ::acl_get_fd(fdOf(sourceFile));
  const bool sourceHasList = hasExtendedList(list);
  if (list != nullptr) ::acl_free(list);
  if (sourceHasList) return true;
  acl_t inherited = ::acl_get_file(outputDirectory.c_str(), ACL_TYPE_DEFAULT);
  if (inherited == nullptr) return errno == ENOTSUP || errno == ENOSYS;
  acl_entry_t entry;
  const bool inherits = ::acl_get_entry(inherited, ACL_FIRST_ENTRY, &entry) == 1;
  ::acl_free(inherited);
  return !inherits;
}

}  // namespace spoolpacer::platform
