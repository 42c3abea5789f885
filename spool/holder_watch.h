// HolderWatch: who holds an input, as a mover standing by sees it.
//
// A lock says that something holds the input, not what: a mover at work, a
// mover that hangs (its file system keeps the lock while its connection
// lives), or something that is not a mover at all (a program of the
// account's, an administrator's `flock`). What input.holder says, and how
// it changes, tells them apart, and the operator is told once which it is.
#ifndef SPOOLPACER_SPOOL_HOLDER_WATCH_H_
#define SPOOLPACER_SPOOL_HOLDER_WATCH_H_

#include <cstdint>
#include <optional>
#include <string>

#include "spool/holder_line.h"

namespace spoolpacer {

// A holder line not rewritten for this long belongs to a holder that hangs
// or is gone: six of the rewrites a holder promises at least every ten
// seconds.
inline constexpr std::uint64_t kHolderSilentMillis = 60'000;

// The programs this host shows holding the lock file at `lockPath`, in
// words ("flock (process 4242)"), where it shows some and none of them is
// a spoolpacer; empty otherwise.
std::string programsThatAreNoMovers(const std::string& lockPath);

// What `holderText`, the holder file of the input `directory` as read when
// its lock `lockPath` was found held, says of that holder at once, in words
// for a warning: where it names a process of this host that does not run
// this program. Empty where it says nothing amiss now.
std::string holderNotAMover(const std::string& directory, const std::string& lockPath,
                            const std::string& holderText);

class HolderWatch {
 public:
  // Looks at the holder as found now (see holderNotAMover), at
  // `nowMillis` on a clock that only goes forward; returns a warning to
  // say, once for each holder that stays so, or empty.
  std::string look(const std::string& directory, const std::string& lockPath,
                   const std::string& holderText, std::uint64_t nowMillis);

 private:
  std::string lastText;
  std::uint64_t sinceMillis = 0;
  bool seen = false;
  bool said = false;
  bool asked = false;
  std::uint64_t askedMillis = 0;
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_HOLDER_WATCH_H_
