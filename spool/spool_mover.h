// SpoolMover: the cycle. Rebuilds the queue of message pairs from the input
// directory, then moves the pairs that are old enough, one at a time with a
// pause after each, and reports the cycle in one status line.
#ifndef SPOOLPACER_SPOOL_SPOOL_MOVER_H_
#define SPOOLPACER_SPOOL_SPOOL_MOVER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "spool/input_lock.h"
#include "spool/keeping.h"
#include "spool/mover_settings.h"
#include "spool/pace.h"
#include "spool/spool_message.h"
#include "spool/spool_queue.h"
#include "spool/warning_log.h"

namespace spoolpacer {

class SpoolMover {
 public:
  explicit SpoolMover(MoverSettings settings);

  // Starts a cycle. When the input directory is a directory: ends the run
  // (throws std::runtime_error) when it is the output directory too, by
  // whatever spelling or link, or when another mover holds it; otherwise
  // takes its lock and replaces the queue with one record per regular file
  // (links followed) that starts a message, in the order the directory
  // listing delivers them. An entry that cannot be examined (a link loop, a
  // link into an unsearchable directory) is left out with a warning.
  //
  // When it is not (missing, not a directory), the queue stays as the last
  // scan left it, and a warning says so once, when that is first found.
  // Throws std::system_error when the directory cannot be listed; the queue
  // then holds what was found so far.
  void scan();

  // Takes the queued records that are eligible at the start of the call,
  // moves them in queue order with a pause of paceMillis() after each move,
  // then writes the status line to standard output. The queue itself is not
  // changed.
  //
  // Before the first move the run ends (throws std::system_error) when this
  // process may not remove files from the input directory: publishing
  // would then repeat after every restart. A message that cannot move is
  // left whole where it is, with a warning (repeated at most hourly), and
  // the cycle goes on with the next, without a pause. A failure of the
  // output directory as a whole (gone, not a directory, not writable), a
  // directory sync or a removal after publishing ends the call at once by
  // throwing, with no status line.
  void processQueue();

  // Moves one message into the output directory; see SpoolMessage::moveTo.
  void moveMessage(SpoolMessage& message);

  const SpoolQueue& getQueue() const { return queue; }

  // The status line the last processQueue wrote, without its newline.
  const std::string& getStatusLine() const { return statusLine; }

  // Called now and then while a cycle runs (between moves, during long
  // listings), so that a watcher can tell a long cycle from a stuck one.
  // Each call also lets those standing by see that this mover is alive.
  void setProgress(std::function<void()> callback);

  // Whether the last scan() holds the input's lock: false where it could
  // not reach the input, or had no keeping there to lock in.
  bool holdsInput() const { return holding; }

  // Throws InputInUse unless this mover can prove that it still holds the
  // input it last held (see InputLock::confirm); does nothing before it
  // held one.
  void confirmInput();

  // Asked before each move; once it says true, no further move of the
  // cycle starts (a service asked to stop ends right after the message in
  // hand). The status line counts what was moved.
  void setStopCheck(std::function<bool()> check) { stopCheck = std::move(check); }

 private:
  // Whether `error` says that the file system of `spool` went away (see
  // platform::volumeUnreachable); if so, says so.
  bool volumeAway(const std::system_error& error, const std::string& spool);
  // Skips `message` with a warning unless the output directory as a whole
  // is at fault, which ends the run.
  void skipOrEnd(const SpoolMessage& message, const std::system_error& error, bool publishing);
  // Says, at most hourly, that the message at `headerPath` (kept, where
  // `where` says so) waits for a name the output still holds, in a warning
  // and in the trail.
  void sayWaits(const std::string& headerPath, const std::string& bodyPath,
                std::optional<std::uint64_t> bodyBytes, const EarlierInOutput& error,
                const std::string& where);

  // Whether a spool's name no longer leads to the directory this mover
  // holds its keeping in (rotated, a link pointed elsewhere): the input's
  // (true) or the output's (false). Nothing may be taken into a keeping
  // outside the input `i=` names now, nor published by way of one outside
  // the output: another mover there would not wait for this one.
  std::optional<bool> spoolMoved() const;
  // Says so, for the input's or the output's keeping, where it still is.
  void warnSpoolMoved(bool input);
  // The steps of scan(). Whether the input can be listed now (said once
  // when it cannot), as `input`.
  bool inputUsable(platform::FileInfo& input);
  // The input's keeping, found by its name where it can be, with every
  // keeping's lock held; none where the input is too full to have one
  // (keepingError says why). Throws as InputLock::hold.
  std::optional<std::string> openKeeping();
  // The queue from the one listing of the input, which also finds the
  // keepings openKeeping() did not look for (their locks then held too).
  void listInput(std::optional<std::string>& keeping);
  // Finishes what was taken and not delivered, in `keeping` and in every
  // other keeping of the account found anew, and says once what it cannot.
  void finishKept(const std::string& keeping);
  // Finishes what an earlier release's run cut short left in the input.
  void finishEarlierRelease();

  // Finishes, from `keeping` alone, the moves that were cut short: see
  // KeptMessage. Adds to `touched` the header names in the input that this
  // may have given back or taken away.
  void recover(const std::string& keeping, std::vector<std::string>& touched);
  // The same for one message: by how far its move got, dropped, published,
  // or put back.
  void recoverOne(KeptMessage& kept, std::vector<std::string>& touched);
  // Holds the lock of every keeping of the input as it knows them now; the
  // keeping to take into, or none where the input is too full to lock.
  // Throws as InputLock::hold otherwise.
  std::optional<std::string> holdInputLock();
  // Ends the run (throws std::runtime_error) when the output is one of the
  // input's keepings or lies inside one: what is published there would
  // reach no reader.
  void refuseKeepingAsOutput();
  // Names in a warning every message kept where others may now change it,
  // which the mover does not trust; looks anew once one is its own again.
  void reportUntrusted();
  // Names, once a run, other accounts' keepings and what they hold, as far
  // as this account may look: only their own account can finish them.
  void reportOtherAccounts();
  // Says once, at start, where a spool's file system shows nothing as the
  // account's own, so that its keeping is known by name alone.
  void warnWhereNothingShowsAsOwn(const Keeping& keeping);
  // Says once, at start, where a spool lets others rename anyone's files.
  void warnWhereOthersMayRename(const std::string& spool);
  // Once per run, for each spool whose file system keeps locks to this
  // host (platform::locksStayOnThisHost).
  void warnWhereLocksStayOnThisHost();
  // Ends the run (throws std::runtime_error) when the output turns out to
  // be the input seen another way; once a cycle, before its first move.
  void checkOutputOnce();
  // The steps of processQueue(). The queue positions of the messages old
  // enough to move, warning of those dated ahead.
  std::vector<std::size_t> eligibleMessages();
  // Before the first move: ends the run (throws std::system_error) where
  // nothing may be removed from the input, or the keeping cannot be had for
  // a reason other than a full input; sweeps the output's leftovers now and
  // then. Whether anything can be taken (not on a full input, said hourly).
  bool readyToMove();
  // Makes ready what the next take needs in the input's keeping; the
  // failure, where something cannot be made (a full input).
  std::error_code readyToTake();

  MoverSettings settings;
  // When this mover was made, since 1970: what an earlier release left was
  // written before.
  std::int64_t startedNanos;
  SpoolQueue queue;
  Keeping inputKeeping;
  Keeping outputKeeping;
  // Why nothing can be taken from the input this cycle, if anything.
  std::error_code keepingError;
  unsigned recoveredGeneration = 0;
  // Messages the last scan published from a keeping: counted and paced as
  // the cycle's own moves are.
  unsigned long recoveredPublished = 0;
  bool othersReported = false;
  bool earlierLockRemoved = false;
  bool sharingChecked = false;
  bool outputChecked = false;
  InputLock inputLock;
  // The input's keeping as the lock was last held in it: held open, its
  // path leads to it for as long as it is the keeping.
  std::string lockedKeeping;
  // The spools as the keeping was held in them, to tell when their names
  // lead elsewhere.
  std::optional<platform::FileInfo> heldInput;
  std::optional<platform::FileInfo> heldOutput;
  bool holding = false;
  WarningLog warnings;
  bool inputMissingReported = false;
  std::optional<std::uint64_t> lastSweepMillis;
  std::string statusLine;
  std::function<void()> progress = [this] { beatInput(); };
  void beatInput() {
    if (!lockedKeeping.empty()) inputLock.beat(lockedKeeping);
  }
  std::function<bool()> stopCheck = [] { return false; };
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_SPOOL_MOVER_H_
