#include "spool/kept_message.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "spool/message_names.h"
#include "spool/paths.h"
#include "spool/source_file.h"
#include "spool/spool_errors.h"

namespace spoolpacer {

namespace {

platform::FileSystem& files() { return platform::fileSystem(); }

// How far a move got, in the name of one empty file that each move renames
// on (cheaper than making and removing one): "publishing-<device>-<inode>"
// names the header about to be published, "published" says it was, "idle"
// that the directory holds no message. No message file is named so: every
// message name ends in ".hdr", ".eml" or ".smd".
constexpr std::string_view kPublishing = "publishing-";
// "returning-<device>-<inode>-<size>-<modified>": being put back, the body
// named gone first. Its size and last write tell it from a new file that
// was given its number once it was removed (earlier releases wrote the
// number alone).
constexpr std::string_view kReturning = "returning-";
// "taking-<device>-<inode>-<changed>": being taken, the header the body is
// taken with, and when it last changed. A run cut short between the two
// renames leaves the body kept and the header in the input; the body goes
// back only beside that very header, unchanged since.
constexpr std::string_view kTaking = "taking-";
constexpr char kPublished[] = "published";
constexpr char kIdle[] = "idle";

// Renames the record on to `name`, or makes it; the record's name on return.
std::error_code renameRecord(KeptMessage& kept, const std::string& name) {
  std::error_code error;
  if (kept.record.empty()) {
    platform::FileHandle file = platform::kNoFile;
    error = files().createExclusive(kept.keptPath(name), file);
    if (!error) error = files().close(file);
  } else {
    platform::FileInfo record;
    error = files().status(kept.keptPath(kept.record), false, record);
    if (!error)
      error = files().renameIfSame(kept.keptPath(kept.record), record, kept.keptPath(name));
  }
  if (!error) kept.record = name;
  return error;
}

// Once the directory holds no message file: its record idle where the
// directory stays, or both gone.
std::error_code retire(KeptMessage& kept, bool keepDirectory) {
  if (!kept.staleRecord.empty() && !files().remove(kept.keptPath(kept.staleRecord))) {
    kept.staleRecord.clear();
  }
  if (keepDirectory) return kept.record.empty() ? std::error_code{} : renameRecord(kept, kIdle);
  std::error_code failed;
  if (!kept.record.empty()) failed = files().remove(kept.keptPath(kept.record));
  const std::error_code removed = files().removeDirectory(kept.directory);
  return failed ? failed : removed;
}

void keepFirst(std::error_code& first, std::error_code error) {
  if (error && !first) first = error;
}

// Moves one open source into the message's directory.
void takeOne(KeptMessage& kept, SourceFile& source, std::string& keptName) {
  const std::string name = fileNameOf(source.location());
  const std::string to = kept.keptPath(name);
  // A symbolic link moves as itself; a file through the handle that was
  // examined.
  const std::error_code error = source.entry().type == platform::FileType::symlink
                                    ? files().moveIfSame(source.location(), source.entry(), to)
                                    : files().moveOpen(source.handle(), source.location(), to);
  if (error) {
    throw UnreadableFile(
        error == platform::FileFault::nameReplaced ? make_error_code(SpoolFault::changed) : error,
        "Cannot remove " + source.path());
  }
  keptName = name;
  platform::FileInfo shown;
  if (files().status(to, false, shown) || shown.sameFileAs(source.entry())) {
    source.renamedTo(to);
    return;
  }
  // Under its new name, in a directory nobody else may change, the file
  // shows another number: either the file system numbers files by their
  // names (sshfs), or another file had been put under the source's name
  // just before the rename, and goes back.
  if (!platform::numbersFilesByName(kept.directory)) {
    throw UnreadableFile(make_error_code(SpoolFault::changed), "Cannot remove " + source.path());
  }
  source.renamedTo(to, &shown);
}

std::string recordOf(std::string_view kind, const platform::FileInfo& file) {
  return std::string(kind) + std::to_string(file.device) + "-" + std::to_string(file.inode);
}

// The numbers a record's name carries after `kind`, each after a "-" (a
// time before 1970 with its own sign); none where the name is not a whole
// record of that kind.
std::optional<std::vector<std::uint64_t>> recordNumbers(std::string_view name,
                                                        std::string_view kind) {
  if (!name.starts_with(kind)) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  std::string_view rest = name.substr(kind.size());
  for (bool first = true; first || !rest.empty(); first = false) {
    if (!first) {
      if (rest.front() != '-') return std::nullopt;
      rest.remove_prefix(1);
    }
    const bool negative = !rest.empty() && rest.front() == '-';
    if (negative) rest.remove_prefix(1);
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (error != std::errc() || end == rest.data()) return std::nullopt;
    numbers.push_back(negative ? 0 - number : number);
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
  return numbers;
}

// The identity a "publishing" record's name gives.
bool readRecord(std::string_view name, std::string_view kind, platform::FileInfo& header) {
  const auto numbers = recordNumbers(name, kind);
  if (!numbers || numbers->size() != 2) return false;
  header.device = (*numbers)[0];
  header.inode = (*numbers)[1];
  return true;
}

std::string returningRecord(const platform::FileInfo& body) {
  return recordOf(kReturning, body) + "-" + std::to_string(body.size) + "-" +
         std::to_string(body.modifiedNanos);
}

// A record without size and time (an earlier release's) vouches by number
// alone; its size is then unknown (the largest size there is).
bool readReturningRecord(std::string_view name, platform::FileInfo& body) {
  const auto numbers = recordNumbers(name, kReturning);
  if (!numbers || (numbers->size() != 2 && numbers->size() != 4)) return false;
  body.device = (*numbers)[0];
  body.inode = (*numbers)[1];
  const bool whole = numbers->size() == 4;
  body.size = whole ? (*numbers)[2] : std::numeric_limits<std::uint64_t>::max();
  body.modifiedNanos = whole ? static_cast<std::int64_t>((*numbers)[3]) : 0;
  return true;
}

bool isReturningBody(const platform::FileInfo& there, const platform::FileInfo& returning) {
  return there.sameFileAs(returning) &&
         (returning.size == std::numeric_limits<std::uint64_t>::max() ||
          (there.size == returning.size && there.modifiedNanos == returning.modifiedNanos));
}

std::string takingRecord(const platform::FileInfo& header) {
  return recordOf(kTaking, header) + "-" + std::to_string(header.changedNanos);
}

bool readTakingRecord(std::string_view name, platform::FileInfo& header) {
  const auto numbers = recordNumbers(name, kTaking);
  if (!numbers || numbers->size() != 3) return false;
  header.device = (*numbers)[0];
  header.inode = (*numbers)[1];
  header.changedNanos = static_cast<std::int64_t>((*numbers)[2]);
  return true;
}

// Whether the input still holds, under a name that owns the kept body, the
// very header it was taken with, unchanged since: nothing else proves that
// the two belong together.
bool takenHeaderStands(const KeptMessage& kept) {
  if (!kept.takenWith) return false;
  for (const std::string& name : headerNamesFor(kept.bodyName)) {
    platform::FileInfo there;
    if (!files().status(kept.inputPath(name), false, there) && there.sameFileAs(*kept.takenWith) &&
        there.changedNanos == kept.takenWith->changedNanos) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool KeptMessage::isIdle() const {
  return headerName.empty() && bodyName.empty() && record == kIdle && staleRecord.empty();
}

std::error_code readyRecord(const std::string& directory) {
  platform::FileInfo idle;
  if (!files().status(joinPath(directory, kIdle), false, idle)) return {};
  platform::FileHandle file = platform::kNoFile;
  std::error_code error = files().createExclusive(joinPath(directory, kIdle), file);
  if (!error) error = files().close(file);
  return error;
}

std::string KeptMessage::keptPath(const std::string& name) const {
  return joinPath(directory, name);
}

std::string KeptMessage::inputPath(const std::string& name) const {
  return joinPath(inputDirectory, name);
}

void take(KeptMessage& kept, const std::string& directory, const std::string& inputDirectory,
          SourceFile& header, SourceFile& body) {
  kept = KeptMessage();
  kept.directory = directory;
  kept.inputDirectory = inputDirectory;
  platform::FileInfo idle;
  if (!files().status(kept.keptPath(kIdle), false, idle)) kept.record = kIdle;
  const std::string taking = takingRecord(header.entry());
  if (const std::error_code error = renameRecord(kept, taking)) {
    throw UnreadableFile(error, "Cannot write " + kept.keptPath(taking));
  }
  kept.takenWith = header.entry();
  try {
    takeOne(kept, body, kept.bodyName);
    takeOne(kept, header, kept.headerName);
  } catch (...) {
    // Back under their names; the sources still refer to the files. A body
    // whose header changed meanwhile stays kept, and says so.
    kept.putBackError = putBack(kept, true);
    if (kept.stillKept()) {
      kept.state = KeptMessage::State::partial;
    } else {
      body.renamedTo(body.path());
    }
    throw;
  }
  kept.state = KeptMessage::State::taken;
}

void markPublishing(KeptMessage& kept, const platform::FileInfo& header) {
  // What was taken is durable in the keeping before anything is published.
  // Where a power loss keeps the old names too, they are the same files,
  // which the next recovery removes from the input; the input's own sync
  // would change nothing of that.
  std::error_code error = files().syncDirectory(kept.directory);
  // The record durable too before the body takes its name: where a power
  // loss kept that rename, the next recovery knows the body under its name
  // may be this message's own, and never waits for it.
  const std::string name = recordOf(kPublishing, header);
  if (!error) error = renameRecord(kept, name);
  if (!error) error = files().syncDirectory(kept.directory);
  if (error) throw UnpublishedFile(error, "Cannot write " + kept.keptPath(name));
  kept.state = KeptMessage::State::publishing;
  kept.published = header;
}

void markPublished(KeptMessage& kept) {
  if (renameRecord(kept, kPublished)) {
    // A new name beside the held one says as much: "published" wins.
    platform::FileHandle file = platform::kNoFile;
    if (files().createExclusive(kept.keptPath(kPublished), file)) return;
    (void)files().close(file);
    kept.staleRecord = kept.record;
    kept.record = kPublished;
  }
  kept.state = KeptMessage::State::published;
}

std::error_code putBack(const KeptMessage& message, bool keepDirectory) {
  KeptMessage kept = message;
  platform::FileInfo body;
  const bool bodyKept =
      !kept.bodyName.empty() && !files().status(kept.keptPath(kept.bodyName), false, body);
  platform::FileInfo header;
  const bool headerKept =
      !kept.headerName.empty() && !files().status(kept.keptPath(kept.headerName), false, header);
  if (bodyKept && headerKept) {
    // The two are about to be parted: which body is the header's is
    // recorded first, so that a run cut short in between never puts the
    // header back beside another.
    if (const std::error_code error = renameRecord(kept, returningRecord(body))) return error;
    kept.returningBody = body;
  }
  std::error_code failed;
  bool bodyBack = !bodyKept;
  if (bodyKept && !headerKept && !takenHeaderStands(kept)) {
    // Beside another header, or one rewritten since, it would go out as
    // that header's message.
    return make_error_code(SpoolFault::notItsHeader);
  }
  // The body first: a header under its own name is a message.
  if (bodyKept) {
    std::error_code error =
        files().moveIfSame(kept.keptPath(kept.bodyName), body, kept.inputPath(kept.bodyName));
    platform::FileInfo there;
    if (error == std::errc::file_exists &&
        !files().status(kept.inputPath(kept.bodyName), false, there) && there.sameFileAs(body)) {
      // Both names of one rename, as a crash may leave them: it is back.
      error = files().remove(kept.keptPath(kept.bodyName));
    }
    bodyBack = !error;
    keepFirst(failed, error);
  }
  if (headerKept) {
    std::error_code error;
    platform::FileInfo there;
    if (!bodyBack) {
      error = make_error_code(SpoolFault::notItsBody);
    } else if (!bodyKept && !kept.bodyName.empty() &&
               (!kept.returningBody ||
                files().status(kept.inputPath(kept.bodyName), false, there) ||
                !isReturningBody(there, *kept.returningBody))) {
      // Only the header is left: the body's name must still be the body
      // that went back before it.
      error = make_error_code(SpoolFault::notItsBody);
    } else {
      error = files().moveIfSame(kept.keptPath(kept.headerName), header,
                                 kept.inputPath(kept.headerName));
      if (error == std::errc::file_exists &&
          !files().status(kept.inputPath(kept.headerName), false, there) &&
          there.sameFileAs(header)) {
        error = files().remove(kept.keptPath(kept.headerName));
      }
    }
    keepFirst(failed, error);
  }
  keepFirst(failed, files().syncDirectory(kept.inputDirectory));
  if (failed) return failed;
  return retire(kept, keepDirectory);
}

bool staysApart(const KeptMessage& kept) {
  platform::FileInfo file;
  return kept.headerName.empty() && !kept.bodyName.empty() &&
         !files().status(kept.keptPath(kept.bodyName), false, file) && !takenHeaderStands(kept);
}

std::string putBackWarning(const KeptMessage& kept, std::error_code error) {
  if (error == SpoolFault::notItsHeader) {
    const std::vector<std::string> headers = headerNamesFor(kept.bodyName);
    return "Kept body " + kept.keptPath(kept.bodyName) +
           " stays kept: " + kept.inputPath(headers.empty() ? kept.bodyName : headers.front()) +
           " is not the header it was taken with (replaced, rewritten or removed since), and the "
           "two are never sent together. Put the body back beside its own header by hand, or "
           "remove it";
  }
  if (error == SpoolFault::notItsBody) {
    return "Kept header " + kept.keptPath(kept.headerName) +
           " stays kept: " + kept.inputPath(kept.bodyName) +
           " is no longer the body taken with it, and the two are never sent together. "
           "Put the header back beside its own body by hand, or remove it";
  }
  // Named by the message's own name; a directory holding none by itself.
  const std::string name = kept.name().empty() ? kept.directory : kept.inputPath(kept.name());
  return "Cannot put back " + name + " from " + kept.directory + ": " + error.message() +
         "; trying again every minute";
}

void forgetInputNames(const KeptMessage& kept) {
  bool removed = false;
  for (const std::string* name : {&kept.headerName, &kept.bodyName}) {
    if (name->empty()) continue;
    platform::FileInfo keptFile;
    platform::FileInfo there;
    if (!files().status(kept.keptPath(*name), false, keptFile) &&
        !files().status(kept.inputPath(*name), false, there) && there.sameFileAs(keptFile) &&
        !files().remove(kept.inputPath(*name))) {
      removed = true;
    }
  }
  if (removed) (void)files().syncDirectory(kept.inputDirectory);
}

std::error_code drop(const KeptMessage& kept, bool keepDirectory) {
  std::error_code failed;
  for (const std::string* name : {&kept.headerName, &kept.bodyName}) {
    if (!name->empty()) keepFirst(failed, files().remove(kept.keptPath(*name)));
  }
  // The record last: while a file is left, it says it was published.
  if (failed) return failed;
  KeptMessage emptied = kept;
  return retire(emptied, keepDirectory);
}

std::vector<KeptMessage> keptIn(const std::string& keeping, const std::string& inputDirectory) {
  std::vector<std::string> directories;
  (void)platform::listDirectory(keeping, [&](std::string_view name, platform::EntryType type) {
    if (type == platform::EntryType::directory || type == platform::EntryType::unknown) {
      directories.emplace_back(name);
    }
  });
  std::sort(directories.begin(), directories.end());
  std::vector<KeptMessage> found;
  for (const std::string& name : directories) {
    KeptMessage kept;
    kept.directory = joinPath(keeping, name);
    kept.inputDirectory = inputDirectory;
    platform::FileInfo info;
    if (files().status(kept.directory, false, info) || info.type != platform::FileType::directory) {
      continue;
    }
    std::vector<std::string> names;
    bool published = false;
    (void)platform::listDirectory(kept.directory, [&](std::string_view entry, platform::EntryType) {
      if (entry == kPublished) {
        published = true;
      } else if (entry == kIdle || entry.starts_with(kPublishing) ||
                 entry.starts_with(kReturning) || entry.starts_with(kTaking)) {
        (kept.record.empty() ? kept.record : kept.staleRecord) = entry;
      } else {
        names.emplace_back(entry);
      }
    });
    if (published) {
      // Whatever else a scanner kept from being renamed, it was published.
      if (!kept.record.empty()) kept.staleRecord = kept.record;
      kept.record = kPublished;
    }
    platform::FileInfo returning;
    if (readReturningRecord(kept.record, returning)) kept.returningBody = returning;
    platform::FileInfo takenWith;
    if (readTakingRecord(kept.record, takenWith)) kept.takenWith = takenWith;
    for (const std::string& file : names) {
      if (isHeaderRoleName(file)) kept.headerName = file;
    }
    bool whole = false;
    if (!kept.headerName.empty()) {
      // Its body's name, kept or not: a header goes back only beside it.
      kept.bodyName = bodyNameFor(kept.headerName);
      whole = std::find(names.begin(), names.end(), kept.bodyName) != names.end();
    }
    for (const std::string& file : names) {
      if (file != kept.headerName && kept.bodyName.empty()) kept.bodyName = file;
    }
    if (published) {
      kept.state = KeptMessage::State::published;
    } else if (whole && readRecord(kept.record, kPublishing, kept.published)) {
      kept.state = KeptMessage::State::publishing;
    } else if (whole && !kept.returningBody) {
      kept.state = KeptMessage::State::taken;
    } else {
      kept.state = KeptMessage::State::partial;
    }
    found.push_back(std::move(kept));
  }
  return found;
}

}  // namespace spoolpacer
