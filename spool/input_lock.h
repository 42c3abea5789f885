// InputLock: one mover per input directory and account.
//
// Two movers taking from one spool would both publish the same name, one
// mixing its pair into the other's. The lock is held on a file in the
// mover's keeping, which nobody but the mover's account can open, so no
// reader or writer of the spool can hold it; it goes with the process
// however that ends.
#ifndef SPOOLPACER_SPOOL_INPUT_LOCK_H_
#define SPOOLPACER_SPOOL_INPUT_LOCK_H_

#include <string>

#include "platform/file_system.h"

namespace spoolpacer {

class InputLock {
 public:
  InputLock() = default;
  ~InputLock();
  InputLock(const InputLock&) = delete;
  InputLock& operator=(const InputLock&) = delete;

  // Makes sure this process holds the lock of `keeping`, the input
  // `directory`'s keeping as Keeping::path gave it now: a keeping other than
  // the last one is locked anew. Throws std::runtime_error "Input directory
  // is in use by another spoolpacer: <directory>" when another process
  // holds it, and std::system_error when it cannot be locked at all.
  void hold(const std::string& directory, const std::string& keeping);

 private:
  platform::FileHandle lock = platform::kNoFile;
  std::string locked;
};

// The name of the lock's file in the keeping.
inline constexpr char kInputLockName[] = "input.lock";

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_INPUT_LOCK_H_
