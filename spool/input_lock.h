// InputLock: one mover per input directory and account.
//
// Two movers taking from one spool would both publish the same name, one
// mixing its pair into the other's. The lock is held on a file in the
// mover's keeping, which nobody but the mover's account can open, so no
// reader or writer of the spool can hold it; it goes with the process
// however that ends. A keeping can be renamed under a running mover, and
// another made beside it, so the lock of every keeping the account has in
// the input is held: whichever a second mover finds, it finds it held.
#ifndef SPOOLPACER_SPOOL_INPUT_LOCK_H_
#define SPOOLPACER_SPOOL_INPUT_LOCK_H_

#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace spoolpacer {

class InputLock {
 public:
  InputLock() = default;
  ~InputLock();
  InputLock(const InputLock&) = delete;
  InputLock& operator=(const InputLock&) = delete;

  // Makes sure this process holds the lock of each of `keepings`, the
  // input `directory`'s keepings as Keeping::own gave them now, keeping the
  // locks it holds already on the same files, under whatever name. Throws
  // std::runtime_error "Input directory is in use by another spoolpacer:
  // <directory>" when another process holds one, and std::system_error
  // when one cannot be locked at all.
  void hold(const std::string& directory, const std::vector<std::string>& keepings);

 private:
  std::vector<std::pair<platform::FileInfo, platform::FileHandle>> locks;
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_INPUT_LOCK_H_
