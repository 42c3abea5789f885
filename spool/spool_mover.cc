#include "spool/spool_mover.h"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/held_directory.h"
#include "platform/platform.h"
#include "spool/earlier_release.h"
#include "spool/kept_message.h"
#include "spool/paths.h"
#include "spool/same_directory_probe.h"
#include "spool/spool_errors.h"
#include "spool/temporary.h"
#include "spool/trail.h"
#include "timing/clock.h"
#include "timing/sleeper.h"

namespace spoolpacer {

namespace {

// A crashed run's temporaries are found when the output is next written to,
// and then looked for again hourly, since another mover sharing the output
// may crash at any time.
constexpr std::uint64_t kSweepEveryMillis = 60 * 60 * 1000;

// Records between two progress calls in the listing and the age tests.
constexpr std::size_t kProgressEvery = 1000;

// The size of the body at `path`, where it can be looked at, for the trail.
std::optional<std::uint64_t> bodyBytesOf(const std::string& path) {
  platform::FileInfo body;
  if (path.empty() || platform::fileSystem().status(path, true, body)) return std::nullopt;
  return body.size;
}

}  // namespace

SpoolMover::SpoolMover(MoverSettings settings)
    : settings(std::move(settings)),
      startedNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()),
      inputKeeping(this->settings.inputDirectory),
      outputKeeping(this->settings.outputDirectory) {
  // Before every name given in the output: still the input's mover.
  outputKeeping.setPublisherCheck([this] { confirmInput(); });
}

void SpoolMover::setProgress(std::function<void()> callback) {
  progress = [this, callback = std::move(callback)] {
    callback();
    beatInput();
  };
}

void SpoolMover::scan() {
  holding = false;
  recoveredPublished = 0;
  platform::FileInfo input;
  if (!inputUsable(input)) return;
  outputChecked = false;
  // Moving a directory onto itself would delete every message after
  // "publishing" it.
  platform::FileInfo output;
  const bool outputThere = !platform::fileSystem().status(settings.outputDirectory, true, output);
  if (outputThere && output.sameFileAs(input)) {
    throw std::runtime_error("Input and output directory are the same: " +
                             settings.outputDirectory);
  }
  // A spool rotated under the mover is served as it is now, as at a
  // start: its keeping found or made anew there, and its lock held (or
  // found held by another mover, which then has it).
  if (heldInput && !input.sameFileAs(*heldInput)) {
    warnSpoolMoved(true);
    inputKeeping.forget();
    lockedKeeping.clear();
    heldInput.reset();
  }
  if (heldOutput && outputThere && !output.sameFileAs(*heldOutput)) {
    warnSpoolMoved(false);
    outputKeeping.forget();
    heldOutput.reset();
  }
  std::optional<std::string> keeping = openKeeping();
  listInput(keeping);
  if (keeping && !heldInput) heldInput = input;
  if (outputThere && !heldOutput) heldOutput = output;
  // Until it names itself as the holder, nothing proves to this mover that
  // the input is still its own: nothing of it is finished or moved.
  holding = keeping.has_value() && inputLock.named(*keeping);
  if (holding) finishKept(*keeping);
  finishEarlierRelease();
}

std::optional<bool> SpoolMover::spoolMoved() const {
  for (const bool input : {true, false}) {
    const std::optional<platform::FileInfo>& held = input ? heldInput : heldOutput;
    if (!held) continue;
    platform::FileInfo now;
    const std::error_code error = platform::fileSystem().status(
        input ? settings.inputDirectory : settings.outputDirectory, true, now);
    // Gone, or out of reach: the steps that need it say so.
    if (error || now.type != platform::FileType::directory || now.sameFileAs(*held)) continue;
    return input;
  }
  return std::nullopt;
}

void SpoolMover::warnSpoolMoved(bool input) {
  const Keeping& keeping = input ? inputKeeping : outputKeeping;
  // Removed with its spool, it holds nothing to let go of.
  if (!keeping.stillThere()) return;
  const std::string& spool = input ? settings.inputDirectory : settings.outputDirectory;
  const std::string where = keeping.whereNow();
  warnings.warn(
      std::string(input ? "input" : "output") + " directory " + spool +
      " now leads to another directory than the one this spoolpacer keeps its folder in (" +
      (where.empty() ? std::string("renamed, or a link pointed elsewhere")
                     : "that folder is now " + where) +
      "): it lets go of that folder, and serves " + spool + " as it is now, as at a start" +
      (input ? "; whatever that folder still keeps waits for a spoolpacer run on the directory "
               "it is in"
             : std::string()));
}

bool SpoolMover::inputUsable(platform::FileInfo& input) {
  std::error_code inputError = platform::fileSystem().status(settings.inputDirectory, true, input);
  if (!inputError && input.type != platform::FileType::directory) {
    inputError = std::make_error_code(std::errc::not_a_directory);
  }
  if (inputError) {
    // A missing or unmounted input directory is a passing condition, not an
    // error: keep the last queue and look again next minute. Said once, so
    // that a mistyped directory does not go unnoticed behind status lines.
    if (!inputMissingReported) {
      writeWarning("cannot use input directory " + settings.inputDirectory + ": " +
                   inputError.message() + "; looking again every minute");
      inputMissingReported = true;
    }
    return false;
  }
  inputMissingReported = false;
  return true;
}

std::optional<std::string> SpoolMover::openKeeping() {
  // The keeping holds the lock: where none can be had (an input this
  // process may not write), nothing can be taken either, and the first
  // move says so.
  try {
    (void)inputKeeping.pathByName();
  } catch (const std::system_error& error) {
    keepingError = error.code();
    return std::nullopt;
  }
  keepingError.clear();
  return holdInputLock();
}

void SpoolMover::listInput(std::optional<std::string>& keeping) {
  // One listing serves the queue and the look for the keepings: a big
  // spool is read once per cycle, even at a start.
  std::vector<std::string> directories;
  std::function<void(std::string_view, platform::EntryType)> elsewhere;
  if (inputKeeping.awaitsListing()) {
    elsewhere = [&](std::string_view name, platform::EntryType type) {
      if (platform::mayBeDirectory(type)) directories.emplace_back(name);
    };
  }
  queue.list(
      settings.inputDirectory, progress, [this](const std::string& text) { warnings.warn(text); },
      elsewhere);
  if (keeping && inputKeeping.awaitsListing()) {
    inputKeeping.noteListing(std::move(directories));
    keeping = holdInputLock();
  }
}

void SpoolMover::finishKept(const std::string& keeping) {
  // The keepings change only when they were looked for anew.
  if (recoveredGeneration != inputKeeping.generation()) refuseKeepingAsOutput();
  if (!sharingChecked) {
    sharingChecked = true;
    warnWhereNothingShowsAsOwn(inputKeeping);
    warnWhereOthersMayRename(settings.inputDirectory);
    warnWhereOthersMayRename(settings.outputDirectory);
    warnWhereLocksStayOnThisHost();
  }
  std::vector<std::string> touched;
  recover(keeping, touched);
  if (recoveredGeneration != inputKeeping.generation()) {
    // Keepings of this account left by earlier runs, or renamed by
    // others, under whatever names they have now.
    for (const std::string& other : inputKeeping.own()) {
      if (other != keeping) recover(other, touched);
    }
    recoveredGeneration = inputKeeping.generation();
  }
  // What went back under its names waits as a message again, in this
  // very cycle, as if it had been listed.
  queue.recheck(touched);
  reportUntrusted();
  if (!othersReported) {
    othersReported = true;
    reportOtherAccounts();
  }
}

void SpoolMover::finishEarlierRelease() {
  if (queue.retiringNames().empty()) return;
  const RetiringFinished finished =
      finishRetiring(settings.inputDirectory, queue.retiringNames(), startedNanos);
  for (const std::string& body : finished.putBack) {
    // Published by that release before it was cut short: sent again, as
    // that release would have, rather than lost or mixed.
    warnings.warn("put back " + body +
                  ", which an earlier release's run cut short had set aside after "
                  "publishing its message: the message is published again");
  }
  for (const std::string& removed : finished.removed) {
    warnings.warn("removed " + removed +
                  ", which an earlier release's run cut short had left of a message it "
                  "published");
  }
}

std::optional<std::string> SpoolMover::holdInputLock() {
  try {
    const std::string inUse = inputKeeping.path();
    inputLock.hold(settings.inputDirectory, inputKeeping.own(), inUse);
    lockedKeeping = inUse;
    inputLock.confirm(settings.inputDirectory, lockedKeeping);
    return lockedKeeping;
  } catch (const std::system_error& error) {
    // A full input: what waits there must still drain once room is made.
    // One out of reach: waited for.
    if (platform::spaceLacking(settings.inputDirectory, error.code()).empty() &&
        !platform::volumeUnreachable(error.code())) {
      throw;
    }
    keepingError = error.code();
    return std::nullopt;
  }
}

void SpoolMover::confirmInput() {
  if (lockedKeeping.empty()) return;
  for (int attempt = 0;; ++attempt) {
    // Renamed where the system could not refuse it (a folder held open
    // with full sharing on Windows, or Wine), the keeping's name no longer
    // leads to it, and nothing can be proven by that name: it is found
    // again by what it is, and its locks held there, as at a scan.
    if (!inputKeeping.stillThere()) {
      // Or merely out of reach (a host cut off): that is waited for, as
      // any step is, with nothing let go of.
      platform::FileInfo input;
      const std::error_code away =
          platform::fileSystem().status(settings.inputDirectory, true, input);
      if (platform::volumeUnreachable(away)) throwUnreadable(away, settings.inputDirectory);
      if (!holdInputLock()) {
        throw InputInUse(settings.inputDirectory, true,
                         "its own folder there was renamed or removed, and none could be had "
                         "again: " +
                             keepingError.message());
      }
    }
    try {
      inputLock.confirm(settings.inputDirectory, lockedKeeping);
      return;
    } catch (const InputInUse&) {
      // Renamed while it was being checked: checked once more where it is
      // now.
      if (attempt > 0 || inputKeeping.stillThere()) throw;
    }
  }
}

void SpoolMover::recover(const std::string& keeping, std::vector<std::string>& touched) {
  // Held while what it holds is finished: another keeping of the
  // account's (an earlier run's, or renamed) as the one in use is, so that
  // renamed again meanwhile, it is still the one finished.
  platform::HeldDirectory held;
  platform::FileInfo info;
  if (!platform::checkOwnDirectory(keeping, info)) (void)held.hold(keeping, info);
  for (KeptMessage& kept : keptIn(keeping, settings.inputDirectory)) {
    progress();
    recoverOne(kept, touched);
  }
}

void SpoolMover::recoverOne(KeptMessage& kept, std::vector<std::string>& touched) {
  const std::function<void(const std::string&)> warn = [this](const std::string& text) {
    warnings.warn(text);
  };
  // The directory the next message is taken into, empty; an earlier
  // run's, ready with its record, serves again.
  if (kept.headerName.empty() && kept.bodyName.empty() &&
      (inputKeeping.isMessageDirectory(kept.directory) ||
       (kept.isIdle() && inputKeeping.adopt(kept.directory)))) {
    return;
  }
  // Whatever becomes of it, its names in the input may change.
  if (!kept.headerName.empty()) touched.push_back(kept.headerName);
  // Named by the message's own name; a directory holding none by itself.
  const std::string name = kept.name().empty() ? kept.directory : kept.inputPath(kept.name());
  // Taken whole: a name the input still has for a kept file is the same
  // rename's, which a crash left half done.
  if (kept.state != KeptMessage::State::partial) forgetInputNames(kept);
  if (kept.state == KeptMessage::State::publishing) {
    // Cut short around its header's rename: the header in the output is
    // the one recorded, or the message was not published (or a consumer
    // took it already, which nothing here can tell from a rename undone
    // by a power loss: it is published again).
    platform::FileInfo there;
    if (inputKeeping.wasPublished(kept.directory) ||
        (!platform::fileSystem().status(joinPath(settings.outputDirectory, kept.headerName), false,
                                        there) &&
         there.sameFileAs(kept.published))) {
      markPublished(kept);
    } else {
      kept.state = KeptMessage::State::taken;
      // Its body may have taken its name before the cut.
      kept.bodyMayStand = true;
    }
  }
  const std::optional<std::uint64_t> bodyBytes =
      kept.bodyName.empty() ? std::nullopt : bodyBytesOf(kept.keptPath(kept.bodyName));
  // What became of it, for the trail: by the name it is known by.
  const auto recovered = [&](const std::string& how) {
    if (kept.name().empty()) return;
    noteStep({TrailStep::recovered, kept.inputPath(kept.name()),
              kept.bodyName.empty() ? std::string() : kept.inputPath(kept.bodyName),
              settings.outputDirectory, bodyBytes, fileNameOf(kept.directory), how});
  };
  switch (kept.state) {
    case KeptMessage::State::published:
      if (const std::error_code error = drop(kept)) {
        warn("Cannot remove " + kept.directory + " yet: " + error.message() +
             "; trying again every minute");
      } else {
        recovered("dropped: published by a run cut short");
      }
      break;
    case KeptMessage::State::publishing:
      break;  // the record could not be updated; looked at again next time
    case KeptMessage::State::taken:
      try {
        checkOutputOnce();
        SpoolMessage::publishKept(kept, settings.outputDirectory, outputKeeping, progress, warn);
        recovered("published: taken by a run cut short");
        // A publication like any other: counted, and followed by the pause.
        ++recoveredPublished;
        progress();
        Sleeper(paceMillis(0)).sleep();
        break;
      } catch (const UnreadableFile& error) {
        warn("skipped message " + name + ": " + error.what());
      } catch (const EarlierInOutput& error) {
        // Taken already: it waits where it is, whatever the input's names
        // hold by now.
        sayWaits(name, kept.bodyName.empty() ? std::string() : kept.inputPath(kept.bodyName),
                 bodyBytes, error, " (kept in " + kept.directory + ")");
        break;
      } catch (const UnpublishedFile& error) {
        warn("skipped message " + name + ": " + error.what());
      }
      if (kept.bodyPublished) break;  // its header follows it, next time
      [[fallthrough]];
    case KeptMessage::State::partial:
      if (kept.headerPublished) break;
      // Taken in part by a move cut short, or given up: back under its
      // names, where it is a message like any other again.
      if (const std::error_code error = putBack(kept)) {
        warn(putBackWarning(kept, error));
      } else {
        recovered("put back: taken in part by a run cut short, or given up");
      }
      break;
  }
}

namespace {

// Whether `path`, or a directory it lies in, is one of `directories`.
bool liesIn(const std::string& path, const std::vector<std::string>& directories) {
  std::vector<platform::FileInfo> known;
  for (const std::string& directory : directories) {
    platform::FileInfo info;
    if (!platform::fileSystem().status(directory, false, info)) known.push_back(info);
  }
  if (known.empty()) return false;
  std::string step = path;
  platform::FileInfo last;
  // Up through ".." until the root, which is its own parent.
  for (int depth = 0; depth < 256; ++depth) {
    platform::FileInfo info;
    if (platform::fileSystem().status(step, true, info)) return false;
    if (depth > 0 && info.sameFileAs(last)) return false;
    for (const platform::FileInfo& directory : known) {
      if (info.sameFileAs(directory)) return true;
    }
    last = info;
    step = joinPath(step, "..");
  }
  return false;
}

}  // namespace

void SpoolMover::warnWhereLocksStayOnThisHost() {
  for (const bool input : {true, false}) {
    const std::string& spool = input ? settings.inputDirectory : settings.outputDirectory;
    const std::string type = platform::locksStayOnThisHost(spool);
    if (type.empty()) continue;
    warnings.warn(
        "the file system of " + spool + " (" + type +
        ") keeps locks on this host only: a mover on another host " +
        (input ? "taking from it would move the same messages at once. Run the mover for it on "
                 "one host only"
               : "publishing there would not wait for this one, and a reader could see one "
                 "message's header with another's body. Let movers on one host only publish "
                 "there"));
  }
}

void SpoolMover::warnWhereOthersMayRename(const std::string& spool) {
  platform::FileInfo info;
  if (platform::fileSystem().status(spool, true, info) ||
      info.type != platform::FileType::directory || !platform::othersMayRenameIn(info)) {
    return;
  }
  warnings.warn("others may write " + spool +
                " and it is not sticky: anyone who may write it can rename or remove anyone's "
                "files there, and the mover's own folder with them. Set its sticky bit "
                "(chmod +t) so that only a file's owner can");
}

void SpoolMover::warnWhereNothingShowsAsOwn(const Keeping& keeping) {
  if (keeping.misshownBy().empty()) return;
  warnings.warn("the file system of " + keeping.spool() + " " + keeping.misshownBy() +
                " (a view such as bindfs --force-user or --perms): the mover cannot tell its "
                "own folder there, " +
                keeping.own().front() +
                ", from anyone's, so nothing proves that others cannot change what it keeps "
                "while a message moves, and anyone who may write there can take its lock and "
                "hold every mover back as if another spoolpacer held it. Mail moves all the "
                "same; to keep those promises, give the mover the spools on a file system that "
                "shows owners and rights as they are");
}

void SpoolMover::refuseKeepingAsOutput() {
  if (liesIn(settings.outputDirectory, inputKeeping.own())) {
    throw std::runtime_error("Output directory is inside spoolpacer's own folder in the input: " +
                             settings.outputDirectory);
  }
}

void SpoolMover::reportUntrusted() {
  for (const std::string& keeping : inputKeeping.untrusted()) {
    platform::FileInfo info;
    if (!platform::checkOwnDirectory(keeping, info)) {
      // Set back: found, trusted and finished at the next look.
      inputKeeping.forget();
      continue;
    }
    for (const KeptMessage& kept : keptIn(keeping, settings.inputDirectory)) {
      const std::string& name = kept.name();
      if (name.empty()) continue;
      warnings.warn("Message " + kept.keptPath(name) + ", taken from " + settings.inputDirectory +
                    " and not delivered, is kept in " + keeping +
                    ", which others may change now: it is not trusted and stays there. Make " +
                    keeping +
                    " writable by this account only again (chmod 700; on Windows, its own "
                    "access list) and the next cycle finishes it, or move the message back "
                    "into the input by hand");
    }
  }
}

void SpoolMover::reportOtherAccounts() {
  for (const std::string& keeping : inputKeeping.others()) {
    bool listed = false;
    std::vector<KeptMessage> kept;
    const std::error_code error =
        platform::listDirectory(keeping, [&](std::string_view, platform::EntryType) {});
    if (!error) {
      listed = true;
      kept = keptIn(keeping, settings.inputDirectory);
    }
    for (const KeptMessage& message : kept) {
      const std::string& name = message.name();
      if (name.empty()) continue;
      warnings.warn("Message " + message.keptPath(name) +
                    " was taken by a spoolpacer of another account and not delivered; run "
                    "spoolpacer as the owner of " +
                    keeping + " once to finish it");
    }
    if (!listed) {
      warnings.warn(keeping +
                    " belongs to another account and may hold messages a spoolpacer of that "
                    "account took and did not deliver; run spoolpacer as its owner once to "
                    "finish them, or see them with spoolpacer --queue as an administrator");
    }
  }
}

std::error_code SpoolMover::readyToTake() {
  // The directory and record the next message is taken into, made before
  // the first take and kept from one message to the next and from one run
  // to the next: a full input stops no mover that ran on it before.
  try {
    const std::string slot = inputKeeping.messageDirectory();
    const std::error_code error = readyRecord(slot);
    inputKeeping.release(slot);
    return error;
  } catch (const std::system_error& error) {
    return error.code();
  }
}

void SpoolMover::processQueue() {
  // Every age is tested before the first move, so what a cycle moves is
  // decided at its start; whatever ripens during the moves waits a cycle.
  const std::vector<std::size_t> eligible = eligibleMessages();
  const bool full = !eligible.empty() && !readyToMove();
  const Sleeper pause(paceMillis(static_cast<std::int32_t>(eligible.size())));
  unsigned long moved = 0;
  for (const std::size_t position : eligible) {
    if (stopCheck() || full) break;
    // Nothing more is taken into a keeping outside the input `i=` names
    // now: the next scan serves the directory it names.
    if (const std::optional<bool> input = spoolMoved()) {
      warnSpoolMoved(*input);
      break;
    }
    progress();
    SpoolMessage message = queue.at(position);
    try {
      moveMessage(message);
    } catch (const UnreadableFile& error) {
      if (volumeAway(error, settings.inputDirectory)) break;
      skipOrEnd(message, error, false);
      continue;
    } catch (const EarlierInOutput& error) {
      sayWaits(message.getHeaderPath(), message.getBodyPath(), bodyBytesOf(message.getBodyPath()),
               error, {});
      continue;
    } catch (const UnpublishedFile& error) {
      if (volumeAway(error, settings.outputDirectory)) break;
      if (error.code() == SpoolFault::heldByAnotherProgram) {
        // Every other message would wait for it the same way.
        warnings.warn("nothing is published into " + settings.outputDirectory +
                      " while something that is not a spoolpacer holds its lock: " + error.what() +
                      ". End it, and the next cycle publishes");
        break;
      }
      skipOrEnd(message, error, true);
      continue;
    }
    ++moved;
    progress();
    pause.sleep();
  }
  warnings.forgetOld();

  // Messages finished from a keeping were published like any others.
  moved += recoveredPublished;
  statusLine = "Queue: " + std::to_string(queue.size());
  statusLine +=
      eligible.empty() && moved == 0 ? ", none eligible." : " Processed: " + std::to_string(moved);
  std::cout << statusLine << std::endl;
}

std::vector<std::size_t> SpoolMover::eligibleMessages() {
  // Queue positions, not messages: a backlog may be millions long.
  std::vector<std::size_t> eligible;
  platform::FileSystem& files = platform::fileSystem();
  const std::string& directory = queue.directory();
  const OpenDirectory opened(files, directory);  // for the age tests
  for (std::size_t i = 0; i < queue.size(); ++i) {
    platform::FileInfo header;
    std::optional<std::int32_t> age;
    try {
      const std::error_code error =
          files.statusIn(opened.handle, directory, queue.nameAt(i), true, header);
      age = SpoolMessage::ageFrom(error, header, [&] { return queue.headerPathAt(i); });
    } catch (const std::system_error& error) {
      // One file that cannot be examined (a header being deleted while a
      // reader holds it, on Windows) must not stop all mail.
      warnings.warn("skipped message " + queue.headerPathAt(i) + ": " + error.what());
      continue;
    }
    if (age && SpoolMessage::isOldEnough(*age, settings.delay)) eligible.push_back(i);
    if (age && SpoolMessage::isDatedAhead(*age)) {
      // It would wait, silently, until a clock catches up with a mistake.
      warnings.warn(SpoolMessage::datedAheadWarning(queue.headerPathAt(i)));
    }
    if (i % kProgressEvery == 0) progress();
  }
  return eligible;
}

bool SpoolMover::readyToMove() {
  if (const std::error_code error = platform::checkDirectoryWritable(settings.inputDirectory)) {
    throw std::system_error(error, "Cannot remove messages from " + settings.inputDirectory);
  }
  if (!keepingError) {
    // Any other failure is the first take's to say, for its message.
    const std::error_code notReady = readyToTake();
    if (!platform::spaceLacking(settings.inputDirectory, notReady).empty()) {
      keepingError = notReady;
    }
  }
  bool ready = true;
  if (!keepingError && !lockedKeeping.empty() && !inputLock.named(lockedKeeping)) {
    warnings.warn("Cannot name this spoolpacer as the holder of " + settings.inputDirectory +
                  " in " + joinPath(lockedKeeping, kInputHolderName) + ": " +
                  inputLock.namingError().message() +
                  ". Nothing is moved until it can: without it, no other mover could tell "
                  "that this one holds the input, nor this one that it still does; trying "
                  "again every minute");
    ready = false;
  }
  if (keepingError && platform::volumeUnreachable(keepingError)) {
    // Its volume away (a host cut off): waited for, as any step is.
    warnings.warn("cannot reach " + settings.inputDirectory + ": " + keepingError.message() +
                  "; moving again once it is back (Cannot keep messages in " +
                  settings.inputDirectory + ")");
    ready = false;
  } else if (keepingError) {
    const std::string lacking = platform::spaceLacking(settings.inputDirectory, keepingError);
    if (lacking.empty()) {
      throw std::system_error(keepingError, "Cannot keep messages in " + settings.inputDirectory);
    }
    warnings.warn("Cannot keep messages in " + settings.inputDirectory + ": " +
                  keepingError.message() + ": " + lacking +
                  ". Nothing is taken from it until a few files and blocks are free there "
                  "for the mover's own folder and records; trying again every minute");
    ready = false;
  }
  const std::uint64_t now = nowMillis();
  if (!lastSweepMillis || now - *lastSweepMillis >= kSweepEveryMillis) {
    sweepLeftoverTemporaries(settings.outputDirectory);
    // And the probes of crashed runs in the keepings of this account.
    for (const std::string& keeping : outputKeeping.all()) sweepLeftoverTemporaries(keeping);
    lastSweepMillis = now;
  }
  return ready;
}

bool SpoolMover::volumeAway(const std::system_error& error, const std::string& spool) {
  if (!platform::volumeUnreachable(error.code())) return false;
  // Every other message would fail the same way: said once, for the
  // spool that cannot be reached now (the one the step was in, where both
  // still answer), and the moves wait for the next cycle. What was taken
  // stays kept, and is finished once the volume is back.
  std::string away = spool;
  for (const std::string& each : {settings.inputDirectory, settings.outputDirectory}) {
    platform::FileInfo info;
    if (platform::volumeUnreachable(platform::fileSystem().status(each, true, info))) {
      away = each;
      break;
    }
  }
  warnings.warn("cannot reach " + away + ": " + error.code().message() +
                "; moving again once it is back (" + error.what() + ")");
  return true;
}

void SpoolMover::sayWaits(const std::string& headerPath, const std::string& bodyPath,
                          std::optional<std::uint64_t> bodyBytes, const EarlierInOutput& error,
                          const std::string& where) {
  const std::string reason = "the output still holds an earlier " + error.earlier() +
                             ", which its consumer has not taken yet";
  if (!warnings.warn("message " + headerPath + where + " waits: " + reason +
                     "; it is published once that file is gone")) {
    return;
  }
  noteStep(
      {TrailStep::waits, headerPath, bodyPath, settings.outputDirectory, bodyBytes, {}, reason});
}

void SpoolMover::skipOrEnd(const SpoolMessage& message, const std::system_error& error,
                           bool publishing) {
  if (publishing) {
    // The same failure for every message (the directory gone, read-only,
    // replaced by a file) is the output's, and skipping each message in
    // turn would only hide it.
    platform::FileInfo output;
    const std::error_code outputError =
        platform::fileSystem().status(settings.outputDirectory, true, output);
    if (outputError || output.type != platform::FileType::directory ||
        platform::checkDirectoryWritable(settings.outputDirectory)) {
      throw;
    }
  }
  // One message that cannot move (a body not yet written, a name too long,
  // no room for a big body) must not hold up the rest of the mail.
  warnings.warn("skipped message " + message.getHeaderPath() + ": " + error.what());
  noteStep({TrailStep::skipped,
            message.getHeaderPath(),
            message.getBodyPath(),
            settings.outputDirectory,
            bodyBytesOf(message.getBodyPath()),
            {},
            error.what()});
}

void SpoolMover::checkOutputOnce() {
  if (outputChecked) return;
  const std::string* keeping = nullptr;
  try {
    keeping = &outputKeeping.path();
  } catch (const std::system_error& error) {
    throw UnpublishedFile(error.code(), "Cannot keep messages in " + settings.outputDirectory);
  }
  if (liesIn(settings.inputDirectory, outputKeeping.own())) {
    throw std::runtime_error("Input directory is inside spoolpacer's own folder in the output: " +
                             settings.inputDirectory);
  }
  checkOutputIsNotInput(settings.inputDirectory, settings.outputDirectory, *keeping);
  outputChecked = true;
  if (!earlierLockRemoved) {
    warnWhereNothingShowsAsOwn(outputKeeping);
    earlierLockRemoved = true;
    removeEarlierPublishingLock(settings.outputDirectory);
  }
}

void SpoolMover::moveMessage(SpoolMessage& message) {
  // Nothing is taken once another mover holds the input: it could not be
  // published, and would wait in the keeping for that mover's next start.
  confirmInput();
  checkOutputOnce();
  // Both spools held for the whole move, as they were when it began: an
  // operator's rotation meanwhile neither splits a message's take between
  // two inputs (nor its put-back), nor its publication between two
  // outputs. (Held where they still are what the scan found; a spool
  // moved since is the next scan's to serve.)
  platform::HeldDirectory heldSpools[2];
  for (const bool input : {true, false}) {
    const std::optional<platform::FileInfo>& held = input ? heldInput : heldOutput;
    if (held) {
      (void)heldSpools[input ? 0 : 1].hold(
          input ? settings.inputDirectory : settings.outputDirectory, *held, true);
    }
  }
  message.moveTo(settings.outputDirectory, inputKeeping, outputKeeping, progress,
                 [this](const std::string& text) { warnings.warn(text); });
}

}  // namespace spoolpacer
