#include "spool/spool_message.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/platform.h"
#include "spool/examination.h"
#include "spool/paths.h"
#include "spool/publishing.h"
#include "spool/same_directory_probe.h"
#include "spool/source_file.h"
#include "spool/temporary.h"
#include "spool/trail.h"
#include "spool/warning_log.h"

namespace spoolpacer {

namespace {

// A file time decades away must not overflow the age; saturating keeps the
// comparison with the delay meaningful at both ends.
std::int32_t saturatedSeconds(double seconds) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (seconds <= kMin) return kMin;
  if (seconds >= kMax) return kMax;
  return static_cast<std::int32_t>(seconds);
}

// The text of the exception being handled, for the trail.
std::string currentReason() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return {};
  }
}

// What `use` gives of a spool's keeping, or UnpublishedFile (for the
// output) or UnreadableFile (for the input) saying why there is none:
// whether the whole spool is at fault is the cycle's to find out.
template <typename Failure, typename Use>
auto fromKeeping(Keeping& keeping, Use use) -> decltype(use()) {
  try {
    return use();
  } catch (const std::system_error& error) {
    throw Failure(error.code(), "Cannot keep messages in " + keeping.spool());
  }
}

template <typename Failure>
const std::string& keepingOf(Keeping& keeping) {
  return fromKeeping<Failure>(keeping, [&]() -> const std::string& { return keeping.path(); });
}

}  // namespace

SpoolMessage::SpoolMessage(const std::string& filePath) {
  if (isHeaderFile(filePath)) {
    kind = MessageKind::HeaderBody;
    headerPath = filePath;
    bodyPath = filePath.substr(0, filePath.size() - kHdrSuffix.size()) + kEmlSuffix;
  } else if (isQueueControlFile(filePath)) {
    kind = MessageKind::QueueData;
    headerPath = filePath;
    bodyPath = filePath;
    bodyPath[filePath.size() - fileNameOf(filePath).size()] = 'd';
  }
}

std::optional<std::int32_t> SpoolMessage::ageSeconds() const {
  if (headerPath.empty()) return std::nullopt;
  platform::FileInfo header;
  const std::error_code error = platform::fileSystem().status(headerPath, true, header);
  return ageFrom(error, header, [this] { return headerPath; });
}

std::optional<std::int32_t> SpoolMessage::ageFrom(std::error_code error,
                                                  const platform::FileInfo& header,
                                                  const std::function<std::string()>& headerPath) {
  if (error) {
    // Taken by another program, or the directory went, since the scan:
    // there is nothing left to move.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
      return std::nullopt;
    }
    throw std::system_error(error, "Cannot read the age of " + headerPath());
  }
  // Whole seconds, rounded down also before 1970.
  std::int64_t written = header.modifiedNanos / 1'000'000'000;
  if (header.modifiedNanos % 1'000'000'000 < 0) --written;
  return saturatedSeconds(std::difftime(std::time(nullptr), static_cast<std::time_t>(written)));
}

bool SpoolMessage::isEligible(std::int32_t delay) const {
  const std::optional<std::int32_t> age = ageSeconds();
  return age && isOldEnough(*age, delay);
}

bool SpoolMessage::isOldEnough(std::int32_t ageSeconds, std::int32_t delay) {
  return delay < ageSeconds / 60;
}

void SpoolMessage::moveTo(const std::string& outputDirectory,
                          const std::function<void()>& progress) const {
  Keeping inputKeeping(directoryOf(headerPath));
  Keeping outputKeeping(outputDirectory);
  checkOutputIsNotInput(directoryOf(headerPath), outputDirectory,
                        keepingOf<UnpublishedFile>(outputKeeping));
  moveTo(outputDirectory, inputKeeping, outputKeeping, progress, writeWarning);
}

void SpoolMessage::moveTo(const std::string& outputDirectory, Keeping& inputKeeping,
                          Keeping& outputKeeping, const std::function<void()>& progress,
                          const std::function<void(const std::string&)>& warn) const {
  const std::string inputDirectory = directoryOf(headerPath);
  KeptMessage kept;
  // One id from the take to the drop, for the trail.
  TrailEntry trail{TrailStep::taken, headerPath, bodyPath, outputDirectory, {}, uniqueName(), {}};
  {
    SourceFile header(headerPath);
    SourceFile body(bodyPath);
    checkBeforeTaking(kind, header, body, outputDirectory);
    (void)keepingOf<UnpublishedFile>(outputKeeping);
    const std::string slot =
        fromKeeping<UnreadableFile>(inputKeeping, [&] { return inputKeeping.messageDirectory(); });
    try {
      take(kept, slot, inputDirectory, header, body);
    } catch (...) {
      if (!kept.stillKept()) {
        inputKeeping.release(slot);  // put back, empty again
      } else if (warn) {
        // Kept, for the next recovery to put back where it can.
        warn(putBackWarning(kept, kept.putBackError));
      }
      throw;
    }
    trail.bodyBytes = body.info().size;
    noteStep(trail);
    try {
      publishTaken(kind, kept, header, body, outputDirectory, outputKeeping, progress, warn);
    } catch (const InputInUse&) {
      // Another mover holds the input now, and finishes what is kept here
      // as after a crash of this one: put back, it could go out twice.
      throw;
    } catch (...) {
      if (kept.headerPublished) {
        trail.step = TrailStep::published;
        noteStep(trail);
        throw;
      }
      // Its body stands published and could not be taken back: kept, for
      // the next recovery to give it its header (a put-back would leave
      // that body alone in the output for good).
      if (kept.bodyPublished) throw;
      // Given up before its header was published: back under its names,
      // where a writer that came meanwhile finds it as it was. (The open
      // sources do not stand in the way of a rename, here or on Windows.)
      if (const std::error_code error = putBack(kept, true)) {
        if (warn) {
          warn("Cannot put back " + kept.inputPath(kept.headerName) + " from " + kept.directory +
               ": " + error.message());
        }
      } else {
        inputKeeping.release(kept.directory);
        trail.step = TrailStep::putBack;
        trail.reason = currentReason();
        noteStep(trail);
      }
      throw;
    }
  }
  trail.step = TrailStep::published;
  noteStep(trail);
  // The sources are closed: on Windows a file open without sharing its
  // deletion cannot be removed. The directory stays for the next message.
  // Published, it is dropped whatever its record says: nothing is left
  // that a later recovery could take for unpublished.
  if (kept.headerPublished) {
    if (kept.state != KeptMessage::State::published) inputKeeping.notePublished(kept.directory);
    if (!drop(kept, true)) {
      inputKeeping.release(kept.directory);
      trail.step = TrailStep::dropped;
      noteStep(trail);
    }
  }
}

void SpoolMessage::examine(const std::string& outputDirectory) const {
  const SourceFile header(headerPath, Opening::toLook);
  const SourceFile body(bodyPath, Opening::toLook);
  checkBeforeTaking(kind, header, body, outputDirectory);
}

void SpoolMessage::publishKept(KeptMessage& kept, const std::string& outputDirectory,
                               Keeping& outputKeeping, const std::function<void()>& progress,
                               const std::function<void(const std::string&)>& warn) {
  const SpoolMessage message(kept.inputPath(kept.headerName));
  {
    SourceFile header(kept.keptPath(kept.headerName));
    SourceFile body(kept.keptPath(kept.bodyName));
    // Taken once all was examined; what is looked at again is what may
    // have changed outside the keeping since.
    checkOneOwner(header, body);
    checkOutput(outputDirectory, header, body, message.kind,
                joinPath(outputDirectory, kept.headerName),
                joinPath(outputDirectory, kept.bodyName), kept.bodyMayStand);
    (void)keepingOf<UnpublishedFile>(outputKeeping);
    publishTaken(message.kind, kept, header, body, outputDirectory, outputKeeping, progress, warn);
  }
  if (kept.headerPublished) (void)drop(kept);
}

}  // namespace spoolpacer
