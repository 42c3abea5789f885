// Who holds a lock on a file, and whether any of them may write it: the
// question that tells a writer's lock from a reader's. Linux only; used by
// the file system of platform_posix.cc.
#ifndef SPOOLPACER_PLATFORM_LOCK_HOLDERS_POSIX_H_
#define SPOOLPACER_PLATFORM_LOCK_HOLDERS_POSIX_H_

#include <vector>

namespace spoolpacer::platform::posix {

// Whether an exclusive flock that someone holds on the file open as `fd`
// may be a writer's. Anyone who may read a file may lock it, so a lock
// proves nothing where its holders are seen and none of them may write
// the file (by its owner, mode, access list and capabilities). Everything
// else counts as a writer's, and so does a lock whose holder is not seen
// at all: gone from sight into another pid namespace, behind /proc
// mounted with hidepid, or a process whose open files this one may not
// look at (another account's, where this one lacks CAP_SYS_PTRACE).
//
// The holders are found by the open file they hold, not by the process
// that took the lock, which may be long gone (`flock(1)`, a daemon that
// forked and left). Only the processes' open files are read, once per
// locked file; locks on other files cost nothing.
bool flockMayBeAWriters(int fd);

// The processes that hold an exclusive flock on the file open as `fd`,
// through whatever open file, as far as this process may see their open
// files: their ids.
std::vector<long> exclusiveFlockHolders(int fd);

}  // namespace spoolpacer::platform::posix

#endif  // SPOOLPACER_PLATFORM_LOCK_HOLDERS_POSIX_H_
