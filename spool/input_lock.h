// InputLock: one mover per input directory and account.
//
// Two movers taking from one spool would both publish the same name, one
// mixing its pair into the other's. The lock is held on a file in the
// mover's keeping, which nobody but the mover's account can open, so no
// reader or writer of the spool can hold it; it goes with the process
// however that ends. A keeping can be renamed under a running mover, and
// another made beside it, so the lock of every keeping the account has in
// the input is held: whichever a second mover finds, it finds it held.
//
// A lock is only as good as the file system that keeps it. A cluster file
// system gives the locks of a host it lost touch with to others, and that
// host, back again, is not told. So each keeping also names the mover that
// locked it last (kInputHolderName); a mover that finds another named
// there has lost the input, and stops before giving any name.
#ifndef SPOOLPACER_SPOOL_INPUT_LOCK_H_
#define SPOOLPACER_SPOOL_INPUT_LOCK_H_

#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace spoolpacer {

class InputLock {
 public:
  InputLock();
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

  // Throws InputInUse when another mover has locked `keeping` (the one in
  // use, among those hold() was given) since this process did: it took the
  // input over. Where this process could not name itself there, or the
  // name cannot be read, it cannot tell, and goes on.
  void confirm(const std::string& directory, const std::string& keeping) const;

 private:
  // Names this process as the holder in `keeping`; false when it cannot.
  bool nameHolder(const std::string& keeping) const;

  struct Held {
    platform::FileInfo lockFile;
    platform::FileHandle lock;
    bool named;  // this process's name written beside it
  };
  std::vector<Held> locks;
  const std::string token;
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_INPUT_LOCK_H_
