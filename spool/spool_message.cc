#include "spool/spool_message.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/platform.h"
#include "spool/publisher.h"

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

// Publishing a message whose sources then cannot be removed would publish
// it again after every restart, so that is found out before anything is
// written. Both files share one directory; whether it lets anything be
// removed at all is the cycle's business.
void checkRemovable(const SourceFile& body, const SourceFile& header) {
  platform::FileInfo directory;
  if (platform::fileSystem().status(directoryOf(header.path()), true, directory)) return;
  // An immutable or append-only file (a backup's or a legal hold's), or
  // one in such a directory, cannot be removed by anyone, root included.
  for (const SourceFile* file : {&body, &header}) {
    if (directory.pinned || file->entry().pinned ||
        !platform::mayRemoveFrom(directory, file->entry())) {
      throw UnreadableFile(std::make_error_code(std::errc::operation_not_permitted),
                           "Cannot remove " + file->path());
    }
  }
}

// Both files are checked against the output's free space before anything
// is written: a body that cannot fit would otherwise fill the disk for
// everyone on it, every minute, before failing. On one file system a body
// may only get a second name and take nothing; where it is copied after
// all, the room is checked again, counting it, before the copy begins.
void checkRoom(const std::string& outputDirectory, const std::string& bodyDestination,
               const SourceFile& body, const SourceFile& header, bool stripped, bool bodyCopied) {
  std::uint64_t available = 0;
  if (platform::availableSpace(outputDirectory, available)) return;  // the write will tell
  // Holes are kept, so a body takes what it takes in the input; a header
  // with its marker cut is written out whole.
  platform::FileInfo output;
  const bool maybeLinked = !bodyCopied &&
                           !platform::fileSystem().status(outputDirectory, true, output) &&
                           output.device == body.info().device;
  const std::uint64_t needed = (maybeLinked ? 0 : body.info().allocated) +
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
// place, stays for the next cycle.
void checkStillTheSource(const SourceFile& source) {
  if (source.unchanged() && source.stillNamed()) return;
  throw UnreadableFile(SpoolFault::changed, "Cannot remove " + source.path());
}

// Both files of a message are one writer's. Otherwise anyone who may write
// the input could put their own header (its recipients) beside another's
// body, or their own body under another's header, and publish what they
// could not read; hard links and symbolic links to another's file are the
// same case, as a link and its target must have one owner too.
void checkOneOwner(const SourceFile& header, const SourceFile& body) {
  if (header.info().owner != body.info().owner) {
    throw UnreadableFile(SpoolFault::ownersDiffer,
                         "Cannot move " + header.path() + " with " + body.path());
  }
}

// A writer that pauses between writes has no file open while it pauses,
// and where the system watches no file for us (another owner's file
// without the right to, a network file system, Windows between two opens
// of its writer) nothing else would tell that it is not done. The header,
// old enough to move, was written long before.
constexpr std::int64_t kQuietNanos = 5'000'000'000;

void checkQuiet(const SourceFile& source) {
  const auto now =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  if (source.info().modifiedNanos > now - kQuietNanos) {
    throw UnreadableFile(platform::FileFault::inUse, "Cannot read " + source.path());
  }
}

// Whether a header-role file for the body file at `bodyPath` stands under
// its own name.
bool hasHeaderFor(const std::string& bodyPath) {
  platform::FileInfo header;
  const std::string name = fileNameOf(bodyPath);
  const std::string stem = bodyPath.substr(0, bodyPath.size() - name.size());
  if (name.ends_with(kEmlSuffix)) {
    return !platform::fileSystem().status(
        bodyPath.substr(0, bodyPath.size() - kEmlSuffix.size()) + kHdrSuffix, false, header);
  }
  for (const char first : {'q', 'Q'}) {
    if (!platform::fileSystem().status(stem + first + name.substr(1), false, header)) return true;
  }
  return false;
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
  publishTo(outputDirectory, progress);
  // Closed by now: on Windows a name cannot be renamed onto a file that
  // is open.
  removeSources();
}

void SpoolMessage::publishTo(const std::string& outputDirectory,
                             const std::function<void()>& progress) const {
  SourceFile header(headerPath);
  SourceFile body(bodyPath);
  checkOneOwner(header, body);
  checkQuiet(body);
  checkQuiet(header);
  checkRemovable(body, header);
  const std::string bodyDestination = destinationFor(outputDirectory, bodyPath);
  const std::string headerDestination = destinationFor(outputDirectory, headerPath);
  checkRoom(outputDirectory, bodyDestination, body, header, kind == MessageKind::HeaderBody, false);
  checkNoCaseTwin(outputDirectory, bodyDestination);
  checkNoCaseTwin(outputDirectory, headerDestination);
  // A message replaces both its output files or neither: a new body under
  // an old header would be another message's. Whether the header's place
  // can be taken is made sure before the body is published.
  struct Slot {
    platform::FileHandle hold = platform::kNoFile;
    ~Slot() { platform::releaseHold(hold); }
  } headerSlot;
  if (const std::error_code error = platform::holdReplaceable(headerDestination, headerSlot.hold)) {
    throw UnpublishedFile(error, "Cannot replace " + headerDestination);
  }
  writeTo(outputDirectory, header, body, progress, &headerSlot.hold);
  checkStillTheSource(body);
  checkStillTheSource(header);
}

void SpoolMessage::writeTo(const std::string& outputDirectory, SourceFile& header, SourceFile& body,
                           const std::function<void()>& progress,
                           platform::FileHandle* headerSlot) const {
  checkOutputIsNotInput(directoryOf(headerPath), outputDirectory);
  // Both files are made ready before either takes its name, so that a
  // writer turning up, a full disk or a failing copy gives the message up
  // whole. Between the two renames, a reader sees at most a body without
  // its header, which it does not take.
  const std::string bodyDestination = destinationFor(outputDirectory, bodyPath);
  const std::string headerDestination = destinationFor(outputDirectory, headerPath);
  const std::unique_ptr<PreparedFile> preparedBody = prepareBody(
      body, outputDirectory, bodyDestination,
      [&] {
        checkRoom(outputDirectory, bodyDestination, body, header, kind == MessageKind::HeaderBody,
                  true);
      },
      progress);
  const std::unique_ptr<PreparedFile> preparedHeader = prepare(
      header, outputDirectory, headerDestination, kind == MessageKind::HeaderBody, progress);
  const auto checkUndisturbed = [&] {
    body.checkUndisturbed();
    header.checkUndisturbed();
  };
  {
    const PublishingLock lock(outputDirectory);
    checkUndisturbed();
    // An earlier pair of this name is replaced whole: its header goes out
    // of the way first, so that a reader never sees it with the new body.
    platform::FileInfo old;
    std::string aside;
    // (Whatever else stands there, a directory say, makes the header's
    // own rename fail with the system's reason.)
    if (!platform::fileSystem().status(headerDestination, false, old) &&
        (old.type == platform::FileType::regular || old.type == platform::FileType::symlink)) {
      aside = temporaryIn(outputDirectory);
      if (const std::error_code error =
              platform::fileSystem().renameIfSame(headerDestination, old, aside)) {
        throw UnpublishedFile(error, "Cannot replace " + headerDestination);
      }
    }
    try {
      preparedBody->publish();
    } catch (const UnpublishedFile&) {
      // The old pair is still whole: its header comes back.
      if (!aside.empty()) (void)platform::fileSystem().renameIfSame(aside, old, headerDestination);
      throw;
    }
    const auto dropOldHeader = [&] {
      if (headerSlot != nullptr) (void)platform::removeHeld(*headerSlot);
      if (!aside.empty()) (void)platform::fileSystem().remove(aside);
    };
    try {
      // A writer that arrived meanwhile is still waiting for the sources
      // to be closed: up to the header's rename the move is given up, its
      // writes kept for the next.
      checkUndisturbed();
      checkStillTheSource(body);
      // A reader may open the body as soon as the header appears; on
      // Windows the handle that kept writers away would refuse it.
      body.letReadersIn();
      preparedHeader->publish();
    } catch (...) {
      dropOldHeader();
      throw;
    }
    dropOldHeader();
  }
  // The renames live in the directory; until it is synced a power loss could
  // undo them after the sources below are gone.
  if (const std::error_code error = platform::fileSystem().syncDirectory(outputDirectory)) {
    throw std::system_error(error, "Cannot sync output directory " + outputDirectory);
  }
}

void SpoolMessage::removeSources() const {
  platform::FileSystem& files = platform::fileSystem();
  const std::string retiring = retiringNameFor(bodyPath);
  if (fileNameOf(retiring).size() > kLongestFileName) {
    // A name too long to take the prefix is removed as it is, body first.
    for (const std::string* path : {&bodyPath, &headerPath}) {
      if (const std::error_code error = files.remove(*path)) {
        throw std::system_error(error, "Cannot remove " + *path);
      }
    }
    syncInput();
    return;
  }
  // The body leaves the message names first, durably; then the header-role
  // file takes the body's retiring name, replacing the body in one step.
  // A crash leaves the message whole under its names, or its header with
  // the body under the retiring name (put back by the next scan, and the
  // message published again), or only a retiring name: a header under a
  // message name is always a message. Whatever a power loss undoes after
  // the one sync brings back one of those.
  platform::FileInfo file;
  if (!files.status(bodyPath, false, file)) {
    if (const std::error_code error = files.renameIfSame(bodyPath, file, retiring)) {
      throw std::system_error(error, "Cannot remove " + bodyPath);
    }
    syncInput();
  }
  if (!files.status(headerPath, false, file)) {
    if (const std::error_code error = files.renameIfSame(headerPath, file, retiring)) {
      throw std::system_error(error, "Cannot remove " + headerPath);
    }
  }
  if (const std::error_code error = files.remove(retiring)) {
    throw std::system_error(error, "Cannot remove " + retiring);
  }
}

void SpoolMessage::syncInput() const {
  // Until the removals are durable a power loss could bring the message
  // back into the input, and the next run would publish it a second time.
  const std::string directory = directoryOf(headerPath);
  if (const std::error_code error = platform::fileSystem().syncDirectory(directory)) {
    throw std::system_error(error, "Cannot sync input directory " + directory);
  }
}

std::string retiringNameFor(const std::string& path) {
  return joinPath(directoryOf(path), std::string(kRetiringPrefix) + fileNameOf(path));
}

std::error_code finishRetiring(const std::string& inputDirectory,
                               const std::vector<std::string>& names) {
  platform::FileSystem& files = platform::fileSystem();
  std::error_code failed;
  const auto keep = [&failed](std::error_code error) {
    if (error && !failed) failed = error;
  };
  for (const std::string& name : names) {
    if (!name.starts_with(kRetiringPrefix) || name.size() == kRetiringPrefix.size()) continue;
    const std::string retiring = joinPath(inputDirectory, name);
    const std::string original = joinPath(inputDirectory, name.substr(kRetiringPrefix.size()));
    const bool isBody = endsWith(original, kEmlSuffix) ||
                        (endsWith(original, kSmdSuffix) && fileNameOf(original).front() == 'd');
    if (!isBody && !SpoolMessage(original).isMessage()) continue;  // not ours: left alone
    platform::FileInfo left;
    if (files.status(retiring, false, left)) continue;
    platform::FileInfo there;
    if (isBody && files.status(original, false, there) == std::errc::no_such_file_or_directory &&
        hasHeaderFor(original)) {
      // Cut short before its header left: the message is whole again, and
      // is published again.
      keep(files.renameIfSame(retiring, left, original));
    } else {
      keep(files.remove(retiring));
    }
  }
  keep(files.syncDirectory(inputDirectory));
  return failed;
}

std::string destinationFor(const std::string& outputDirectory, const std::string& sourcePath) {
  return joinPath(outputDirectory, fileNameOf(sourcePath));
}

}  // namespace spoolpacer
