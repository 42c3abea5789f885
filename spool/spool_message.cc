#include "spool/spool_message.h"

#include <cctype>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/platform.h"
#include "spool/marker_stripper.h"
#include "spool/publisher.h"

namespace spoolpacer {

namespace {

// A header this large is no interrupted move's leftover worth comparing.
constexpr std::size_t kLargestHeaderCompared = 1 << 20;

// A file time decades away must not overflow the age; saturating keeps the
// comparison with the delay meaningful at both ends.
std::int32_t saturatedSeconds(double seconds) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (seconds <= kMin) return kMin;
  if (seconds >= kMax) return kMax;
  return static_cast<std::int32_t>(seconds);
}

// Publishing a message whose sources then cannot be removed would publish
// it again after every restart, so that is found out before anything is
// written. Both files share one directory; whether it lets anything be
// removed at all is the cycle's business.
void checkRemovable(const SourceFile& body, const SourceFile& header) {
  platform::FileInfo directory;
  if (platform::fileSystem().status(directoryOf(header.path()), true, directory)) return;
  for (const SourceFile* file : {&body, &header}) {
    if (!platform::mayRemoveFrom(directory, file->entry())) {
      throw UnreadableFile(std::make_error_code(std::errc::operation_not_permitted),
                           "Cannot remove " + file->path());
    }
  }
}

// Both files are checked against the output's free space before anything
// is written: a body that cannot fit would otherwise fill the disk for
// everyone on it, every minute, before failing.
void checkRoom(const std::string& outputDirectory, const std::string& bodyDestination,
               const SourceFile& body, const SourceFile& header, bool stripped) {
  std::uint64_t available = 0;
  if (platform::availableSpace(outputDirectory, available)) return;  // the write will tell
  // Holes are kept, so a body takes what it takes in the input, and nothing
  // where it will only get a second name; a header with its marker cut is
  // written out whole.
  platform::FileInfo output;
  const bool sameFileSystem = !platform::fileSystem().status(outputDirectory, true, output) &&
                              output.device == body.info().device;
  const std::uint64_t needed = (sameFileSystem ? 0 : body.info().allocated) +
                               (stripped ? header.info().size : header.info().allocated);
  if (needed > available) {
    throw UnpublishedFile(std::make_error_code(std::errc::no_space_on_device),
                          "Cannot write " + bodyDestination);
  }
}

// An existing output file is replaced only by a message of exactly its
// name. Where the output folds case, X.eml would otherwise replace x.eml,
// another message, and both would count as delivered.
void checkNoCaseTwin(const std::string& outputDirectory, const std::string& destination) {
  platform::FileInfo existing;
  if (platform::fileSystem().status(destination, false, existing)) return;  // nothing to replace
  if (!platform::hasEntryNamed(outputDirectory, fileNameOf(destination))) {
    throw UnpublishedFile(SpoolFault::nameDiffersInCase, "Cannot write " + destination);
  }
}

// A source is removed only while its name holds the very file published,
// as it was when opened: a writer still appending, or a file put in its
// place, stays for the next cycle. A name that now holds the copy just
// published means the output is the input.
void checkStillTheSource(const SourceFile& source, const platform::FileInfo& published,
                         const std::string& outputDirectory) {
  if (source.unchanged() && source.stillNamed()) return;
  // (A body given a second name is the published file itself.)
  platform::FileInfo now;
  if (!published.sameFileAs(source.info()) &&
      !platform::fileSystem().status(source.path(), true, now) && now.sameFileAs(published)) {
    throw std::runtime_error("Input and output directory are the same: " + outputDirectory);
  }
  throw UnreadableFile(SpoolFault::changed, "Cannot remove " + source.path());
}

}  // namespace

bool endsWith(const std::string& text, const std::string& suffix) { return text.ends_with(suffix); }

bool isHeaderFile(const std::string& filePath) { return endsWith(filePath, kHdrSuffix); }

bool isQueueControlFile(const std::string& filePath) {
  const bool smd = endsWith(filePath, kSmdSuffix);
  // The name is looked at whatever the suffix said, so an empty file name
  // fails here for every path, not only for ".smd" ones.
  const unsigned char first = static_cast<unsigned char>(fileNameOf(filePath).at(0));
  return smd && std::tolower(first) == 'q';
}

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
  if (const std::error_code error = platform::fileSystem().status(headerPath, true, header)) {
    // Taken by another program, or the directory went, since the scan:
    // there is nothing left to move.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
      return std::nullopt;
    }
    throw std::system_error(error, "Cannot read the age of " + headerPath);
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
  SourceFile header(headerPath);
  std::optional<SourceFile> body;
  try {
    body.emplace(bodyPath, destinationFor(outputDirectory, bodyPath));
  } catch (const UnreadableFile& error) {
    if (error.code() == std::errc::no_such_file_or_directory &&
        completeInterruptedMove(header, outputDirectory)) {
      return;
    }
    throw;
  }
  checkRemovable(*body, header);
  checkRoom(outputDirectory, destinationFor(outputDirectory, bodyPath), *body, header,
            kind == MessageKind::HeaderBody);
  checkNoCaseTwin(outputDirectory, destinationFor(outputDirectory, bodyPath));
  checkNoCaseTwin(outputDirectory, destinationFor(outputDirectory, headerPath));
  // A message replaces both its output files or neither: a new body under
  // an old header would be another message's. Whether the header's place
  // can be taken is made sure before the body is published.
  const std::string headerDestination = destinationFor(outputDirectory, headerPath);
  struct Slot {
    platform::FileHandle hold = platform::kNoFile;
    ~Slot() { platform::releaseHold(hold); }
  } headerSlot;
  if (const std::error_code error = platform::holdReplaceable(headerDestination, headerSlot.hold)) {
    throw UnpublishedFile(error, "Cannot replace " + headerDestination);
  }
  const auto [publishedBody, publishedHeader] =
      writeTo(outputDirectory, header, *body, progress, &headerSlot.hold);
  checkStillTheSource(*body, publishedBody, outputDirectory);
  checkStillTheSource(header, publishedHeader, outputDirectory);
  removeSources();
}

std::pair<platform::FileInfo, platform::FileInfo> SpoolMessage::writeTo(
    const std::string& outputDirectory, SourceFile& header, SourceFile& body,
    const std::function<void()>& progress, platform::FileHandle* headerSlot) const {
  const platform::FileInfo publishedBody =
      publishBody(body, outputDirectory, destinationFor(outputDirectory, bodyPath), progress);
  if (headerSlot != nullptr) {
    if (const std::error_code error = platform::removeHeld(*headerSlot)) {
      throw UnpublishedFile(error, "Cannot replace " + destinationFor(outputDirectory, headerPath));
    }
  }
  const platform::FileInfo publishedHeader =
      publish(header, outputDirectory, destinationFor(outputDirectory, headerPath),
              kind == MessageKind::HeaderBody, progress);
  // The renames live in the directory; until it is synced a power loss could
  // undo them after the sources below are gone.
  if (const std::error_code error = platform::fileSystem().syncDirectory(outputDirectory)) {
    throw std::system_error(error, "Cannot sync output directory " + outputDirectory);
  }
  return {publishedBody, publishedHeader};
}

void SpoolMessage::removeSources() const {
  for (const std::string* path : {&bodyPath, &headerPath}) {
    if (const std::error_code error = platform::fileSystem().remove(*path)) {
      throw std::system_error(error, "Cannot remove " + *path);
    }
  }
  syncInput();
}

void SpoolMessage::syncInput() const {
  // Until the removals are durable a power loss could bring the message
  // back into the input, and the next run would publish it a second time.
  const std::string directory = directoryOf(headerPath);
  if (const std::error_code error = platform::fileSystem().syncDirectory(directory)) {
    throw std::system_error(error, "Cannot sync input directory " + directory);
  }
}

bool SpoolMessage::completeInterruptedMove(SourceFile& header,
                                           const std::string& outputDirectory) const {
  platform::FileInfo publishedBody;
  if (platform::fileSystem().status(destinationFor(outputDirectory, bodyPath), false,
                                    publishedBody) ||
      publishedBody.type != platform::FileType::regular) {
    return false;
  }
  // Published before the header came into the input, the output's files
  // belong to an earlier message of the same name that the consumer has not
  // taken yet; this header is a new message whose body is still to come.
  // The change time is the one no writer can set back.
  if (publishedBody.changedNanos < header.entry().changedNanos) return false;
  ByteBuffer expected;
  if (!header.readWhole(kLargestHeaderCompared, expected)) return false;
  if (kind == MessageKind::HeaderBody) stripDecludeHeader(expected);
  ByteBuffer published;
  try {
    SourceFile publishedHeader(destinationFor(outputDirectory, headerPath));
    if (publishedHeader.info().changedNanos < header.entry().changedNanos) return false;
    if (!publishedHeader.readWhole(kLargestHeaderCompared, published)) return false;
  } catch (const UnreadableFile&) {
    return false;
  }
  if (published != expected) return false;
  if (const std::error_code error = platform::fileSystem().remove(headerPath)) {
    throw std::system_error(error, "Cannot remove " + headerPath);
  }
  syncInput();
  return true;
}

std::string destinationFor(const std::string& outputDirectory, const std::string& sourcePath) {
  return joinPath(outputDirectory, fileNameOf(sourcePath));
}

}  // namespace spoolpacer
