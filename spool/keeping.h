// Keeping: the mover's own directory inside a spool.
//
// The spools are shared with writers, readers, consumers and other movers,
// so whatever the mover must rely on (its locks, the messages it has taken
// and not yet dropped, its probes) lives in a directory that only the
// mover's account can enter or change. A name proves nothing: anyone who
// may write the spool can make a directory of that name first, so each use
// checks what stands there, and anything else is left alone and another
// one is made beside it.
#ifndef SPOOLPACER_SPOOL_KEEPING_H_
#define SPOOLPACER_SPOOL_KEEPING_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace spoolpacer {

// Every keeping's name starts so, then the account's tag, then, for one
// made where that name was taken, "-" and a unique part.
inline constexpr std::string_view kKeepingPrefix = ".spoolpacer-keep-";

class Keeping {
 public:
  explicit Keeping(std::string spool) : spoolDirectory(std::move(spool)) {}

  // The keeping, as it is now: the directory used last while it still is
  // this account's own (platform::checkOwnDirectory), or else the first of
  // the spool's keepings, by name, that is, or else a new one. Throws
  // std::system_error "Cannot keep messages in <spool>" with the system's
  // reason when none can be had.
  const std::string& path();

  // Every keeping of this account in the spool that is its own now, by
  // name; makes none.
  std::vector<std::string> all() const;

  const std::string& spool() const { return spoolDirectory; }

  // An empty directory in the keeping, made durable, for one message to be
  // taken into; the same one again once release() said it is empty again,
  // so that a message costs no directory of its own to make and sync.
  // Throws std::system_error as path().
  std::string messageDirectory();
  // `directory` (a messageDirectory()) is empty again.
  void release(const std::string& directory);
  // Whether `directory` is the one messageDirectory() hands out, in use or
  // not: recovery leaves it alone while it is empty.
  bool isMessageDirectory(const std::string& directory) const {
    return !slot.empty() && directory == slot;
  }

  // (An empty one left when the process ends goes at the next start.)
  Keeping(const Keeping&) = delete;
  Keeping& operator=(const Keeping&) = delete;

 private:
  std::string spoolDirectory;
  std::string current;
  platform::FileInfo currentInfo;
  std::string slot;
  bool slotInUse = false;
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_KEEPING_H_
