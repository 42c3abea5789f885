// The trail: what happened to each message, step by step, written to the
// system log as it happens (platform::logTrail), so that an operator can
// answer "what became of X?" with one query. The console lines do not
// change for it.
#ifndef SPOOLPACER_SPOOL_TRAIL_H_
#define SPOOLPACER_SPOOL_TRAIL_H_

#include <cstdint>
#include <optional>
#include <string>

namespace spoolpacer {

enum class TrailStep {
  taken,      // both files taken into the mover's keeping
  published,  // the header took its name in the output
  dropped,    // the kept files removed: the move is over
  putBack,    // given up before publishing: back under its names
  skipped,    // not taken this cycle, for `reason`
  recovered,  // finished after a run was cut short (`reason` says how)
  waits,      // not published yet: a name of it still stands in the output
};

// One step of the message whose header is at `headerPath`: its names, the
// spools, the body's size where known, the move it belongs to (one id from
// the take to the drop) and the reason where there is one.
struct TrailEntry {
  TrailStep step = TrailStep::taken;
  std::string headerPath;
  std::string bodyPath;
  std::string output;
  std::optional<std::uint64_t> bodyBytes;
  std::string move;
  std::string reason;
};

void noteStep(const TrailEntry& entry);

// The field names an operator queries by, for the manual.
inline constexpr char kTrailHeaderField[] = "SPOOLPACER_HEADER";

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_TRAIL_H_
