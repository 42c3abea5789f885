// Who may change what, on Linux: the rights a file's mode and POSIX
// access control list give, and the lists a copy takes over from its
// source. Used by the file system of platform_posix.cc; the questions the
// rest of the program asks are in platform.h (checkOwnDirectory,
// copyKeepsAccessOf, mayRemoveFrom, othersMayRenameIn).
#ifndef SPOOLPACER_PLATFORM_ACCESS_POSIX_H_
#define SPOOLPACER_PLATFORM_ACCESS_POSIX_H_

#include <sys/types.h>

#include <string>

namespace spoolpacer::platform::posix {

// Whether nobody but the owner may change anything in the directory open
// as `fd` (mode `mode`): no write right for group or others, and no access
// list that lets anyone else in, now or in what it hands down to new
// files.
bool onlyOwnerMayChange(int fd, mode_t mode);

// Gives `file` the access control list of `source` when that says more
// than its permission bits. False when such a list exists and could not be
// given (the output's file system has none, or refuses it).
bool keepAccessControlList(int file, int source);

// Takes the owning group's rights out of the list `file` has: for a copy
// that could not keep its source's group. False when that fails.
bool shutOutGroupOf(int file);

}  // namespace spoolpacer::platform::posix

#endif  // SPOOLPACER_PLATFORM_ACCESS_POSIX_H_
