// SpoolMover: the cycle. Rebuilds the queue of message pairs from the input
// directory, then moves the pairs that are old enough, one at a time with a
// pause after each, and reports the cycle in one status line.
#ifndef SPOOLPACER_SPOOL_SPOOL_MOVER_H_
#define SPOOLPACER_SPOOL_SPOOL_MOVER_H_

#include <cstdint>
#include <vector>

#include "app/options.h"
#include "spool/spool_message.h"

namespace spoolpacer {

class SpoolMover {
 public:
  explicit SpoolMover(Options options);

  // When the input directory is a directory, replaces the queue with one
  // record per regular file (links followed) that starts a message, in the
  // order the directory listing delivers them. Otherwise (missing, empty
  // name, not a directory) the queue stays as the last scan left it.
  // Throws boost::filesystem::filesystem_error when the directory or an
  // entry cannot be examined; the queue then holds what was found so far.
  void scan();

  // Takes the queued records that are eligible at the start of the call,
  // moves them in queue order with a pause of paceMillis() after each move,
  // then writes the status line to standard output. The queue itself is not
  // changed.
  //
  // A pair whose files cannot be read is left where it is, with a warning on
  // standard error, and the cycle goes on with the next pair (no pause for
  // it). Any other failure (an age test, a write, a deletion) ends the call
  // at once by throwing, with no status line.
  void processQueue();

  // Moves one message into the output directory; see SpoolMessage::moveTo.
  void moveMessage(SpoolMessage& message);

  const std::vector<SpoolMessage>& getQueue() const { return queue; }

 private:
  Options options;
  std::vector<SpoolMessage> queue;
};

// The pause after each move in milliseconds: 1000, unless the number of
// eligible records divided by 59000 exceeds 999, when it is that quotient.
std::int32_t paceMillis(std::int32_t eligibleCount);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_SPOOL_MOVER_H_
