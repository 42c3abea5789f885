// SourceFile: one file of a message in the input, open for reading, and
// what proves that nobody is writing it: the rules a file must pass to be
// moved (a regular file, a link only to its owner's own file, not replaced
// between the look and the opening, no writer at work), and the watch kept
// on it while it moves.
#ifndef SPOOLPACER_SPOOL_SOURCE_FILE_H_
#define SPOOLPACER_SPOOL_SOURCE_FILE_H_

#include <cstdint>
#include <string>
#include <utility>

#include "platform/file_system.h"

namespace spoolpacer {

// A file written more recently than this may be one whose writer pauses
// between writes: it is not moved yet (File is in use by another program).
inline constexpr std::int64_t kQuietNanos = 5'000'000'000;

// One file of a message in the input directory, open for reading.
// Why a source file is opened: to move it, keeping writers away, or only to
// see whether it could be moved, keeping nobody away from anything.
enum class Opening { toMove, toLook };

class SourceFile {
 public:
  // Examines `path`, then opens it. Only a regular file is opened: a
  // device or FIFO is never opened at all. A symbolic link is followed only
  // when the link and its target have the same owner, so nobody can publish
  // a file they could not read themselves. Once open, the file is kept from
  // writers for as long as this object lives (see
  // platform::FileSystem::keepWritersAway). Throws UnreadableFile naming
  // `path` when the file cannot be opened, or is none of these, or was
  // replaced between the look and the opening, or another program is still
  // writing it (FileFault::inUse). Opened only to look, nothing is kept
  // from writers, and the object serves only to examine the file.
  explicit SourceFile(std::string path, Opening opening = Opening::toMove);
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // The name it was opened by, which every message of it names.
  const std::string& path() const { return filePath; }
  // Where it is now: its name in the mover's keeping once taken.
  const std::string& location() const { return currentPath; }
  // The file opened: a link's target.
  const platform::FileInfo& info() const { return opened; }
  // The directory entry itself: a link, not its target.
  const platform::FileInfo& entry() const { return entryInfo; }
  platform::FileHandle handle() const { return file; }

  // The open file has the size and last-write time it had when opened,
  // or when the move itself last set its time (keepOwnChange).
  bool unchanged() const;
  // Takes the file as it is now as its unchanged state: after the move has
  // set its last-write time. False, changing nothing, when it had changed
  // before.
  bool keepOwnChange();
  // `path` still names the file opened (through the same link, if any).
  bool stillNamed() const;
  // Another program opened the file for writing since it was opened here,
  // as far as the system can tell (platform::FileSystem::writerArrived).
  bool writerArrived() const;
  // Throws UnreadableFile when a writer arrived (FileFault::inUse) or the
  // file is not unchanged (SpoolFault::changed).
  void checkUndisturbed() const;
  // The open file has been given the name `path` (taken into the mover's
  // keeping); the file itself is the same. `shown`, where given, is how
  // that name shows it on a file system that numbers files by their names
  // (platform::numbersFilesByName): what stillNamed() looks for from now on.
  void renamedTo(std::string path, const platform::FileInfo* shown = nullptr) {
    currentPath = std::move(path);
    if (shown != nullptr) entryInfo = *shown;
  }
  // From now on the open file refuses no reader of it (see
  // platform::FileSystem::letReadersIn); writers are no longer kept away
  // where only the open file kept them away. Throws UnreadableFile.
  void letReadersIn();

 private:
  std::string filePath;
  std::string currentPath;
  platform::FileHandle file = platform::kNoFile;
  platform::FileInfo opened;
  platform::FileInfo entryInfo;
  bool watched = false;
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_SOURCE_FILE_H_
