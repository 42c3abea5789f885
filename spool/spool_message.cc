#include "spool/spool_message.h"

#include <algorithm>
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
#include "spool/paths.h"
#include "spool/prepared_file.h"
#include "spool/publishing_lock.h"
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
  const std::string name = fileNameOf(destination);
  if (!platform::hasEntryNamed(outputDirectory, name)) {
    // Renamed onto, the name would replace that other file.
    throw UnpublishedFile(platform::isShortNameOfAnother(outputDirectory, name)
                              ? SpoolFault::nameIsAnothersShortName
                              : SpoolFault::nameDiffersInCase,
                          "Cannot write " + destination);
  }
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

// A file's other names (hard links) are made by whoever may write a
// directory, not only by its writer. Where the system lets anyone link any
// file, a bystander who cannot read another's files could link their
// header and body in as a new message, passing the owner rule, and have
// the body published to whomever the header names. So a file with other
// names moves only where the system vouches for every name (it refuses a
// link to anyone who may not read and write the file), or where every name
// it has is the message's own: its two names in the input, or in the
// output, where a move given up after publishing the body left it.
// Where the file's other names are, and who may remove them: the way out
// for a message held back by names someone else made.
std::string otherNamesSaid(const SourceFile& file, std::uint64_t links) {
  const std::string directory = directoryOf(file.path());
  const std::optional<std::vector<std::string>> names = platform::namesIn(directory, file.info());
  if (!names) return {};
  std::vector<std::string> others;
  for (const std::string& name : *names) {
    if (name != file.path()) others.push_back(name);
  }
  const std::uint64_t elsewhere = links - 1 - std::min<std::uint64_t>(others.size(), links - 1);
  if (others.empty() && elsewhere == 0) return {};
  std::string said;
  for (std::size_t i = 0; i < others.size(); ++i) {
    said += (i == 0 ? "; also named " : ", ") + others[i];
  }
  if (elsewhere > 0) {
    said += (others.empty() ? "; " : ", and ") + std::to_string(elsewhere) +
            (elsewhere == 1 ? " name" : " names") + " outside " + directory;
  }
  return said +
         "; anyone who may write a name's folder can remove that name (in a sticky folder, the "
         "file's owner or the folder's), and the message then moves";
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

void checkNamesVouched(const SourceFile& header, const SourceFile& body,
                       const std::vector<std::string>& ownNames) {
  for (const SourceFile* file : {&body, &header}) {
    const std::uint64_t links = file->info().links;
    if (links <= 1) continue;
    if (platform::hardLinksNeedAccess()) return;
    std::uint64_t own = 0;
    for (const std::string& name : ownNames) {
      platform::FileInfo named;
      if (!platform::fileSystem().status(name, false, named) && named.sameFileAs(file->info())) {
        ++own;
      }
    }
    if (links > own) {
      throw UnreadableFile(SpoolFault::unvouchedLinks, "Cannot move " + file->path() + " (" +
                                                           std::to_string(links) + " hard links" +
                                                           otherNamesSaid(*file, links) + ")");
    }
  }
}

// A writer that pauses between writes has no file open while it pauses,
// and where the system watches no file for us (another owner's file
// without the right to, a network file system, Windows between two opens
// of its writer) nothing else would tell that it is not done. The header,
// old enough to move, was written long before.
void checkQuiet(const SourceFile& source) {
  const auto now =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  if (source.info().modifiedNanos > now - SpoolMessage::kQuietNanos) {
    throw UnreadableFile(platform::FileFault::inUse, "Cannot read " + source.path());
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

// What the output must allow before anything is taken: room for both
// files, and names that are exactly the message's.
void checkOutput(const std::string& outputDirectory, const SourceFile& header,
                 const SourceFile& body, MessageKind kind, const std::string& headerDestination,
                 const std::string& bodyDestination) {
  checkRoom(outputDirectory, bodyDestination, body, header, kind == MessageKind::HeaderBody, false);
  checkNoCaseTwin(outputDirectory, bodyDestination);
  checkNoCaseTwin(outputDirectory, headerDestination);
}

// Everything a move decides about a message before it takes anything, in
// the order it decides it: whose it is, whether its writer is done, whether
// it can be removed, and what the output allows.
void checkBeforeTaking(MessageKind kind, const SourceFile& header, const SourceFile& body,
                       const std::string& outputDirectory) {
  checkOneOwner(header, body);
  const std::string headerDestination = destinationFor(outputDirectory, header.path());
  const std::string bodyDestination = destinationFor(outputDirectory, body.path());
  checkNamesVouched(header, body, {header.path(), body.path(), headerDestination, bodyDestination});
  checkQuiet(body);
  checkQuiet(header);
  checkRemovable(body, header);
  checkOutput(outputDirectory, header, body, kind, headerDestination, bodyDestination);
}

// Steps 3 and 4 of a move, from the keeping: prepare, record, publish.
// Throws before the header is published, never after.
void publishTaken(MessageKind kind, KeptMessage& kept, SourceFile& header, SourceFile& body,
                  const std::string& outputDirectory, Keeping& outputKeeping,
                  const std::function<void()>& progress,
                  const std::function<void(const std::string&)>& warn) {
  platform::FileSystem& files = platform::fileSystem();
  const std::string bodyDestination = joinPath(outputDirectory, kept.bodyName);
  const std::string headerDestination = joinPath(outputDirectory, kept.headerName);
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
  // Both files are made ready before either takes its name, so that a
  // writer turning up, a full disk or a failing copy gives the message up
  // whole. Between the two renames, a reader sees at most a body without
  // its header, which it does not take.
  const std::unique_ptr<PreparedFile> preparedBody = prepareBody(
      body, outputDirectory, bodyDestination,
      [&] {
        checkRoom(outputDirectory, bodyDestination, body, header, kind == MessageKind::HeaderBody,
                  true);
      },
      progress);
  try {
    const std::unique_ptr<PreparedFile> preparedHeader = prepare(
        header, outputDirectory, headerDestination, kind == MessageKind::HeaderBody, progress);
    const auto checkUndisturbed = [&] {
      body.checkUndisturbed();
      header.checkUndisturbed();
    };
    checkUndisturbed();
    markPublishing(kept, preparedHeader->identity());
    {
      const PublishingLock lock(outputKeeping);
      checkUndisturbed();
      lock.check();
      // Every earlier header that owns the body's name goes out of the way
      // first (qX.smd and QX.smd alike own dX.smd), so that a reader never
      // sees one with the new body. (Whatever else stands there, a directory
      // say, makes the header's own rename fail with the system's reason.)
      struct Aside {
        std::string name;
        std::string path;
        platform::FileInfo old;
      };
      std::vector<Aside> asides;
      const auto restore = [&] {
        for (const Aside& aside : asides) {
          (void)files.renameIfSame(aside.path, aside.old, aside.name);
        }
      };
      for (const std::string& name : headerNamesFor(kept.bodyName)) {
        const std::string path = joinPath(outputDirectory, name);
        platform::FileInfo old;
        if (files.status(path, false, old) ||
            (old.type != platform::FileType::regular && old.type != platform::FileType::symlink)) {
          continue;
        }
        // Two spellings of one entry where the file system folds case.
        if (std::any_of(asides.begin(), asides.end(),
                        [&](const Aside& a) { return a.old.sameFileAs(old); })) {
          continue;
        }
        if (name != kept.headerName && !platform::hasEntryNamed(outputDirectory, name)) continue;
        Aside aside{path, temporaryIn(outputDirectory), old};
        if (const std::error_code error = files.renameIfSame(path, old, aside.path)) {
          restore();
          throw UnpublishedFile(error, "Cannot replace " + path);
        }
        asides.push_back(aside);
      }
      try {
        lock.check();
        preparedBody->publish();
      } catch (const UnpublishedFile&) {
        // The old pair is still whole: its headers come back.
        restore();
        throw;
      }
      const auto dropOldHeaders = [&] {
        if (headerSlot.hold != platform::kNoFile) (void)platform::removeHeld(headerSlot.hold);
        for (const Aside& aside : asides) (void)files.remove(aside.path);
      };
      try {
        // A writer that arrived meanwhile (through another name of a source)
        // is still waiting for the sources to be closed: up to the header's
        // rename the move is given up, its writes kept for the next.
        checkUndisturbed();
        // A reader may open the body as soon as the header appears; on
        // Windows the handle that kept writers away would refuse it.
        body.letReadersIn();
        lock.check();
        preparedHeader->publish();
        kept.headerPublished = true;
      } catch (...) {
        dropOldHeaders();
        throw;
      }
      dropOldHeaders();
    }
  } catch (...) {
    if (!kept.headerPublished) preparedBody->giveUp();
    throw;
  }
  // Published: from here on nothing ends the run or publishes it again.
  // The renames live in the directory; until it is synced a power loss
  // could undo them, and the record stays "publishing" so that the next
  // recovery looks for the header before it drops anything.
  if (const std::error_code error = files.syncDirectory(outputDirectory)) {
    if (warn) warn("Cannot sync output directory " + outputDirectory + ": " + error.message());
    return;
  }
  markPublished(kept);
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
      kept = take(slot, inputDirectory, header, body);
    } catch (...) {
      inputKeeping.release(slot);  // put back, empty again
      throw;
    }
    trail.bodyBytes = body.info().size;
    noteStep(trail);
    try {
      publishTaken(kind, kept, header, body, outputDirectory, outputKeeping, progress, warn);
    } catch (...) {
      if (kept.headerPublished) {
        trail.step = TrailStep::published;
        noteStep(trail);
        throw;
      }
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
                joinPath(outputDirectory, kept.bodyName));
    (void)keepingOf<UnpublishedFile>(outputKeeping);
    publishTaken(message.kind, kept, header, body, outputDirectory, outputKeeping, progress, warn);
  }
  if (kept.headerPublished) (void)drop(kept);
}

std::vector<std::string> headerNamesFor(const std::string& bodyName) {
  if (bodyName.ends_with(kEmlSuffix)) {
    return {bodyName.substr(0, bodyName.size() - kEmlSuffix.size()) + kHdrSuffix};
  }
  if (bodyName.ends_with(kSmdSuffix) && bodyName.front() == 'd') {
    return {"q" + bodyName.substr(1), "Q" + bodyName.substr(1)};
  }
  return {};
}

std::string destinationFor(const std::string& outputDirectory, const std::string& sourcePath) {
  return joinPath(outputDirectory, fileNameOf(sourcePath));
}

}  // namespace spoolpacer
