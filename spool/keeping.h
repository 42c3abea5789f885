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

 private:
  std::string spoolDirectory;
  std::string current;
  platform::FileInfo currentInfo;
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_KEEPING_H_
