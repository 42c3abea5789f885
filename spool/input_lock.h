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
// host, back again, is not told; root may remove a lock file, and the next
// mover locks a new one. So a mover proves before every step that it still
// holds the input: the lock it holds is the file at the lock's name, and
// the keeping's input.holder (kInputHolderName) names it. Anything else,
// and it may no longer hold it: it moves nothing more. Its line there is
// rewritten every few seconds (HolderLine), so that a mover standing by
// can tell a holder that hangs from one at work.
#ifndef SPOOLPACER_SPOOL_INPUT_LOCK_H_
#define SPOOLPACER_SPOOL_INPUT_LOCK_H_

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "spool/holder_line.h"

namespace spoolpacer {

class InputLock {
 public:
  InputLock();
  ~InputLock();
  InputLock(const InputLock&) = delete;
  InputLock& operator=(const InputLock&) = delete;

  // Makes sure this process holds the lock of each of `keepings`, the
  // input `directory`'s keepings as Keeping::own gave them now, keeping the
  // locks it holds already on the same files, under whatever name, and
  // names itself the holder in each. `inUse`, one of them, is the one
  // messages are taken into: a keeping other than it that is gone by the
  // time it is locked (renamed, removed) is passed over, to be found again
  // at the next listing. Throws InputInUse "Input directory is in use by
  // another spoolpacer: <directory>" when another process holds one, and
  // std::system_error when one cannot be locked at all.
  void hold(const std::string& directory, const std::vector<std::string>& keepings,
            const std::string& inUse);

  // Throws InputInUse (takenOver()) unless this process can prove that it
  // still holds `keeping`, the one in use among those hold() was given:
  // the lock file at its name is the one it locked, and input.holder
  // names it. Where it never could name itself there (named() false), it
  // tries again, and throws nothing: it moves nothing meanwhile anyway.
  // Rewrites its line there when it is due (beat()).
  void confirm(const std::string& directory, const std::string& keeping);

  // Rewrites this process's line in `keeping`'s input.holder, where the
  // last rewrite is a few seconds old, so that those standing by see it
  // is alive. A failure is tried again at the next call.
  void beat(const std::string& keeping);

  // Whether this process is named as the holder of `keeping`, and if not,
  // why not: until it is, nothing may be moved, since nothing could prove
  // to it that another mover has not taken its input over.
  bool named(const std::string& keeping) const;
  std::error_code namingError() const { return lastNamingError; }

  // This process's line.
  const HolderLine& line() const { return own; }

 private:
  struct Held {
    std::string keeping;
    platform::FileInfo lockFile;
    platform::FileHandle lock;
    bool named;  // this process's line written beside it
    // input.holder, open for its rewrites for as long as the lock is held:
    // a program that opens it meanwhile sharing no writing keeps no
    // rewrite out.
    platform::FileHandle holder = platform::kNoFile;
  };
  // Names this process as the holder in `held`'s keeping, in place; false,
  // with lastNamingError, when it cannot.
  bool nameHolder(Held& held);
  static void letGo(Held& held);
  Held* find(const std::string& keeping);
  std::vector<Held> locks;
  HolderLine own;
  std::uint64_t lastBeatMillis = 0;
  std::error_code lastNamingError;
};

// What `keeping`'s input.holder holds, up to a few lines' worth, as
// `text`; the reason where it cannot be read.
std::error_code readHolderFile(const std::string& keeping, std::string& text);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_INPUT_LOCK_H_
