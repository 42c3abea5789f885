// InputLock: one mover per input directory.
//
// Two movers on one spool would both publish a message and both delete it,
// or one would delete what the other had only half published. The lock is
// the operating system's advisory lock on the directory itself, so no lock
// file appears in the spool, and it goes with the process however that ends.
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

  // Makes sure this process holds the lock on `directory` as it is now,
  // described by `current`: a directory removed and made again since the
  // last call is a new directory and is locked anew. Throws
  // std::runtime_error "Input directory is in use by another spoolpacer:
  // <directory>" when another process holds it, and std::system_error when
  // it cannot be locked at all.
  void hold(const std::string& directory, const platform::FileInfo& current);

 private:
  platform::FileHandle lock = platform::kNoFile;
  platform::FileInfo locked;
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_INPUT_LOCK_H_
