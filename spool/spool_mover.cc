#include "spool/spool_mover.h"

#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "spool/publisher.h"
#include "timing/clock.h"
#include "timing/sleeper.h"

namespace spoolpacer {

namespace {

bool startsWithQ(std::string_view name) { return name.front() == 'q' || name.front() == 'Q'; }

// A crashed run's temporaries are found when the output is next written to,
// and then looked for again hourly, since another mover sharing the output
// may crash at any time.
constexpr std::uint64_t kSweepEveryMillis = 60 * 60 * 1000;

// Clocks of writers a little apart are no news; a header dated further
// ahead than this is.
constexpr std::int32_t kClockSkewSeconds = 60;

// Records between two progress calls in the listing and the age tests.
constexpr std::size_t kProgressEvery = 1000;

}  // namespace

SpoolMover::SpoolMover(Options options) : options(std::move(options)) {}

void SpoolMover::scan() {
  platform::FileSystem& files = platform::fileSystem();
  platform::FileInfo input;
  std::error_code inputError = files.status(options.inputDirectory, true, input);
  if (!inputError && input.type != platform::FileType::directory) {
    inputError = std::make_error_code(std::errc::not_a_directory);
  }
  if (inputError) {
    // A missing or unmounted input directory is a passing condition, not an
    // error: keep the last queue and look again next minute. Said once, so
    // that a mistyped directory does not go unnoticed behind status lines.
    if (!inputMissingReported) {
      writeWarning("cannot use input directory " + options.inputDirectory + ": " +
                   inputError.message() + "; looking again every minute");
      inputMissingReported = true;
    }
    return;
  }
  inputMissingReported = false;

  // Moving a directory onto itself would delete every message after
  // "publishing" it.
  platform::FileInfo output;
  if (!files.status(options.outputDirectory, true, output) && output.sameFileAs(input)) {
    throw std::runtime_error("Input and output directory are the same: " + options.outputDirectory);
  }
  inputLock.hold(options.inputDirectory, input);

  queue.clear();
  const std::string& base = options.inputDirectory;
  const bool needsSeparator = base.empty() || !platform::isPathSeparator(base.back());
  std::string path;
  std::vector<std::string> retiring;
  const std::error_code error =
      platform::listDirectory(base, [&](std::string_view name, platform::EntryType type) {
        // What a move cut short left behind, under a name of the mover's.
        if (name.starts_with(kRetiringPrefix)) {
          retiring.emplace_back(name);
          return;
        }
        // The name decides first, and the type comes from the listing, so
        // that in a spool of many thousand files only a link, or an entry
        // on a file system that reports no types, costs a status query here.
        if (!name.ends_with(kHdrSuffix) && !(name.ends_with(kSmdSuffix) && startsWithQ(name))) {
          return;
        }
        if (type == platform::EntryType::directory || type == platform::EntryType::other) return;
        path.assign(base);
        if (needsSeparator) path.push_back(platform::kPathSeparator);
        path.append(name);
        SpoolMessage message(path);
        if (!message.isMessage()) return;
        if (queue.size() % kProgressEvery == 0) progress();
        if (type != platform::EntryType::regular) {
          platform::FileInfo target;
          const std::error_code statusError = files.status(path, true, target);
          const bool gone = statusError == std::errc::no_such_file_or_directory ||
                            statusError == std::errc::not_a_directory;
          if (statusError && !gone) {
            // One bad link must not stop the listing, and with it all mail.
            warnings.warn("skipped message " + path + ": Cannot read " + path + ": " +
                          statusError.message());
            return;
          }
          // A link whose target is missing starts no message (yet).
          if (statusError || target.type != platform::FileType::regular) return;
        }
        queue.push_back(std::move(message));
      });
  if (error) {
    throw std::system_error(error, "Cannot list input directory " + base);
  }
  if (!retiring.empty()) {
    if (const std::error_code failed = finishRetiring(base, retiring)) {
      warnings.warn("Cannot finish moves cut short in " + base + ": " + failed.message());
    }
    // (A body put back makes whole a message whose header is queued
    // already.)
  }
}

void SpoolMover::processQueue() {
  // Every age is tested before the first move, so what a cycle moves is
  // decided at its start; whatever ripens during the moves waits a cycle.
  std::vector<SpoolMessage> eligible;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    std::optional<std::int32_t> age;
    try {
      age = queue[i].ageSeconds();
    } catch (const std::system_error& error) {
      // One file that cannot be examined (a header being deleted while a
      // reader holds it, on Windows) must not stop all mail.
      warnings.warn("skipped message " + queue[i].getHeaderPath() + ": " + error.what());
      continue;
    }
    if (age && SpoolMessage::isOldEnough(*age, options.delay)) eligible.push_back(queue[i]);
    if (age && *age < -kClockSkewSeconds) {
      // It would wait, silently, until a clock catches up with a mistake.
      warnings.warn(queue[i].getHeaderPath() +
                    " is dated in the future; it waits until its time has passed");
    }
    if (i % kProgressEvery == 0) progress();
  }

  if (!eligible.empty()) {
    if (const std::error_code error = platform::checkDirectoryWritable(options.inputDirectory)) {
      throw std::system_error(error, "Cannot remove messages from " + options.inputDirectory);
    }
    const std::uint64_t now = nowMillis();
    if (!lastSweepMillis || now - *lastSweepMillis >= kSweepEveryMillis) {
      sweepLeftoverTemporaries(options.outputDirectory);
      lastSweepMillis = now;
    }
  }

  const Sleeper pause(paceMillis(static_cast<std::int32_t>(eligible.size())));
  unsigned long moved = 0;
  for (SpoolMessage& message : eligible) {
    if (stopCheck()) break;
    progress();
    try {
      moveMessage(message);
    } catch (const UnreadableFile& error) {
      skipOrEnd(message, error, false);
      continue;
    } catch (const UnpublishedFile& error) {
      skipOrEnd(message, error, true);
      continue;
    }
    ++moved;
    progress();
    pause.sleep();
  }
  warnings.forgetOld();

  statusLine = "Queue: " + std::to_string(queue.size());
  statusLine += eligible.empty() ? ", none eligible." : " Processed: " + std::to_string(moved);
  std::cout << statusLine << std::endl;
}

void SpoolMover::skipOrEnd(const SpoolMessage& message, const std::system_error& error,
                           bool publishing) {
  if (publishing) {
    // The same failure for every message (the directory gone, read-only,
    // replaced by a file) is the output's, and skipping each message in
    // turn would only hide it.
    platform::FileInfo output;
    const std::error_code outputError =
        platform::fileSystem().status(options.outputDirectory, true, output);
    if (outputError || output.type != platform::FileType::directory ||
        platform::checkDirectoryWritable(options.outputDirectory)) {
      throw;
    }
  }
  // One message that cannot move (a body not yet written, a name too long,
  // no room for a big body) must not hold up the rest of the mail.
  warnings.warn("skipped message " + message.getHeaderPath() + ": " + error.what());
}

void SpoolMover::moveMessage(SpoolMessage& message) {
  message.moveTo(options.outputDirectory, progress);
}

std::int32_t paceMillis(std::int32_t eligibleCount) {
  const std::int32_t quotient = eligibleCount / 59000;
  return quotient <= 999 ? 1000 : quotient;
}

}  // namespace spoolpacer
