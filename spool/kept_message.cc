#include "spool/kept_message.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/platform.h"
#include "spool/publisher.h"
#include "spool/spool_errors.h"
#include "spool/spool_message.h"

namespace spoolpacer {

namespace {

platform::FileSystem& files() { return platform::fileSystem(); }

// The records of how far a move got. No message file is named so: every
// message name ends in ".hdr", ".eml" or ".smd".
constexpr char kPublishing[] = "publishing";
constexpr char kPublished[] = "published";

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
  source.renamedTo(to);
}

// The identity recorded in a "publishing" record.
bool readRecord(const std::string& path, platform::FileInfo& header) {
  platform::FileHandle file = platform::kNoFile;
  platform::FileInfo info;
  if (files().openForReading(path, file, info)) return false;
  char text[64] = {};
  std::size_t got = 0;
  const bool read = !files().read(file, text, sizeof text - 1, got);
  (void)files().close(file);
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!read || std::sscanf(text, "%llu %llu", &device, &inode) != 2) return false;
  header.device = device;
  header.inode = inode;
  return true;
}

}  // namespace

std::string KeptMessage::keptPath(const std::string& name) const {
  return joinPath(directory, name);
}

std::string KeptMessage::inputPath(const std::string& name) const {
  return joinPath(inputDirectory, name);
}

KeptMessage take(const std::string& directory, const std::string& inputDirectory,
                 SourceFile& header, SourceFile& body) {
  KeptMessage kept;
  kept.directory = directory;
  kept.inputDirectory = inputDirectory;
  try {
    const auto sync = [](const std::string& directory) {
      if (const std::error_code error = files().syncDirectory(directory)) {
        throw UnreadableFile(error, "Cannot sync " + directory);
      }
    };
    takeOne(kept, body, kept.bodyName);
    takeOne(kept, header, kept.headerName);
    // Durable in the keeping before anything is published. Where a power
    // loss keeps the old names too, they are the same files, which the next
    // recovery removes from the input; the input's own sync would change
    // nothing of that.
    sync(kept.directory);
  } catch (...) {
    // Back under their names; the sources still refer to the files.
    (void)putBack(kept, true);
    body.renamedTo(body.path());
    throw;
  }
  kept.state = KeptMessage::State::taken;
  return kept;
}

void markPublishing(KeptMessage& kept, const platform::FileInfo& header) {
  const std::string path = kept.keptPath(kPublishing);
  const std::string text =
      std::to_string(header.device) + " " + std::to_string(header.inode) + "\n";
  platform::FileHandle file = platform::kNoFile;
  // A record of an attempt cut short before its header was published.
  std::error_code error = files().remove(path);
  if (!error) error = files().createExclusive(path, file);
  if (!error) {
    error = files().write(file, text.data(), text.size());
    const std::error_code closed = files().close(file);
    if (!error) error = closed;
  }
  // Not synced: it spares a kill's second sending, and where a power loss
  // takes it, the message is only published again.
  if (error) {
    (void)files().remove(path);
    throw UnpublishedFile(error, "Cannot write " + path);
  }
  kept.state = KeptMessage::State::publishing;
  kept.published = header;
}

void markPublished(KeptMessage& kept) {
  platform::FileInfo record;
  const std::string from = kept.keptPath(kPublishing);
  if (files().status(from, false, record) ||
      files().moveIfSame(from, record, kept.keptPath(kPublished))) {
    return;
  }
  kept.state = KeptMessage::State::published;
}

std::error_code putBack(const KeptMessage& kept, bool keepDirectory) {
  std::error_code failed;
  // The body first: a header under its own name is a message.
  for (const std::string* name : {&kept.bodyName, &kept.headerName}) {
    if (name->empty()) continue;
    platform::FileInfo info;
    if (files().status(kept.keptPath(*name), false, info)) continue;
    std::error_code error = files().moveIfSame(kept.keptPath(*name), info, kept.inputPath(*name));
    platform::FileInfo there;
    if (error == std::errc::file_exists && !files().status(kept.inputPath(*name), false, there) &&
        there.sameFileAs(info)) {
      // Both names of one rename, as a crash may leave them: it is back.
      error = files().remove(kept.keptPath(*name));
    }
    keepFirst(failed, error);
  }
  keepFirst(failed, files().syncDirectory(kept.inputDirectory));
  if (failed) return failed;
  for (const char* record : {kPublishing, kPublished}) {
    keepFirst(failed, files().remove(kept.keptPath(record)));
  }
  if (!keepDirectory) keepFirst(failed, files().removeDirectory(kept.directory));
  return failed;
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
  // The records last: while a file is left, they say it was published.
  if (failed) return failed;
  for (const char* record : {kPublishing, kPublished}) {
    keepFirst(failed, files().remove(kept.keptPath(record)));
  }
  if (!keepDirectory) keepFirst(failed, files().removeDirectory(kept.directory));
  return failed;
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
    bool publishing = false;
    (void)platform::listDirectory(kept.directory, [&](std::string_view entry, platform::EntryType) {
      if (entry == kPublished) {
        published = true;
      } else if (entry == kPublishing) {
        publishing = true;
      } else {
        names.emplace_back(entry);
      }
    });
    for (const std::string& file : names) {
      const SpoolMessage message(kept.inputPath(file));
      if (message.isMessage()) kept.headerName = file;
    }
    if (!kept.headerName.empty()) {
      const std::string body =
          fileNameOf(SpoolMessage(kept.inputPath(kept.headerName)).getBodyPath());
      if (std::find(names.begin(), names.end(), body) != names.end()) kept.bodyName = body;
    }
    for (const std::string& file : names) {
      if (file != kept.headerName && kept.bodyName.empty()) kept.bodyName = file;
    }
    const bool whole =
        !kept.headerName.empty() && !kept.bodyName.empty() &&
        kept.bodyName == fileNameOf(SpoolMessage(kept.inputPath(kept.headerName)).getBodyPath());
    if (published) {
      kept.state = KeptMessage::State::published;
    } else if (whole && publishing && readRecord(kept.keptPath(kPublishing), kept.published)) {
      kept.state = KeptMessage::State::publishing;
    } else if (whole) {
      kept.state = KeptMessage::State::taken;
    } else {
      kept.state = KeptMessage::State::partial;
    }
    found.push_back(std::move(kept));
  }
  return found;
}

}  // namespace spoolpacer
