// The queue report: what waits in an input spool and why, for an operator
// asking why mail does not move, and for monitoring. Each message is
// judged by the mover's own rules (SpoolMessage::examine), oldest first;
// the report writes, removes and locks nothing, so it can run beside a
// running mover without disturbing it.
#ifndef SPOOLPACER_SPOOL_QUEUE_REPORT_H_
#define SPOOLPACER_SPOOL_QUEUE_REPORT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "spool/mover_settings.h"

namespace spoolpacer {

// One message as the mover would see it now.
struct QueuedMessage {
  enum class Action { move, wait, skip };

  std::string header;                      // the header-role file's name
  std::optional<std::uint64_t> bodyBytes;  // none where no body can be seen
  std::int64_t ageSeconds = 0;
  std::int64_t oldEnoughInSeconds = 0;  // 0: old enough now
  Action action = Action::move;
  // Why it does not move now, as a stable key ("too-young",
  // "body-missing", "owners-differ", ...; see reasonKeys); empty for move.
  std::string reason;
  // The mover's own warning for it, as the mover would write it; empty
  // where it would write none.
  std::string detail;
};

// The keys a message's reason may have, each with the words the text
// report uses for it.
const std::map<std::string, std::string>& reasonKeys();

// Bodies that stand in the input without a header (a writer's late lines,
// a half-written message): the mover never sends them alone.
struct HeaderlessBodies {
  std::uint64_t count = 0;
  std::optional<std::int64_t> oldestAgeSeconds;  // none where there are none
};

// Judges each message of `settings.inputDirectory` against
// `settings.outputDirectory` and `settings.delay` and hands it to `each`:
// first what the mover has taken and not delivered, then the waiting
// messages, oldest first. Returns the bodies without a header. Writes,
// removes and locks nothing. Throws std::system_error when the input
// cannot be listed.
HeaderlessBodies judgeQueue(const MoverSettings& settings,
                            const std::function<void(const QueuedMessage&)>& each,
                            const std::function<void()>& progress = {});

enum class ReportFormat { text, json };

// Lists the messages of `settings.inputDirectory`, judged against
// `settings.outputDirectory` and `settings.delay` as judgeQueue does, to
// `out` in `format`, one message at a time (a backlog of millions is never
// held whole: 8 bytes a message to order them), and a summary last, with
// the bodies without a header. Returns whether any message old enough to move is held
// back (or dated ahead). Throws std::system_error when the input cannot be
// listed; what was written by then is incomplete.
bool reportQueue(const MoverSettings& settings, ReportFormat format, std::ostream& out,
                 const std::function<void()>& progress = {});

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_QUEUE_REPORT_H_
