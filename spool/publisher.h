// Durable publishing: how the files of a message reach the output directory.
//
// A file is copied under a temporary name that no other writer, on this
// host or another sharing the output, can have chosen, given its source's
// owner, permissions and access control list, forced to stable storage, and
// only then renamed onto its final name, while that name is still ours. A
// reader of the output directory therefore sees the old file or the whole
// new one, never a part, and a crash leaves at worst a temporary that a
// later run sweeps away once nobody holds it. Contents stream through a
// fixed-size buffer (or the kernel's own copy), holes stay holes, so a body
// of any size moves in constant memory and takes no more space than before.
#ifndef SPOOLPACER_SPOOL_PUBLISHER_H_
#define SPOOLPACER_SPOOL_PUBLISHER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "spool/keeping.h"

namespace spoolpacer {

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

// A file of a message made ready in the output directory under a temporary
// name: whole, durable, with its access, waiting for its final name. What
// was made is removed again unless it was published.
class PreparedFile {
 public:
  virtual ~PreparedFile() = default;
  // Renames it onto its destination in one step, replacing a file there.
  // The rename is durable only once the directory is synced, which the
  // caller does after the last file of a message. Throws UnpublishedFile
  // naming the temporary or the destination with the system's reason.
  virtual void publish() = 0;
  // The file that will take the destination's name.
  virtual platform::FileInfo identity() const = 0;
  // The move is given up before this file was published: undoes what
  // preparing it changed of its source. Best effort.
  virtual void giveUp() {}
};

// Makes ready a copy of `source` to be published as `destination`, a path
// in `outputDirectory`; with `stripMarker`, the first marker line is cut
// out on the way. `progress` is called between chunks, so that one long
// copy does not look like a hang.
//
// Throws UnreadableFile when the source cannot be read to its end, ends
// before its size said, changed while it was read, or a writer opened it
// meanwhile; UnpublishedFile naming the temporary with the system's reason
// when writing fails or the temporary's name was taken over; either way
// nothing is left behind.
std::unique_ptr<PreparedFile> prepare(SourceFile& source, const std::string& outputDirectory,
                                      const std::string& destination, bool stripMarker,
                                      const std::function<void()>& progress = {});

// Makes ready a message's body as prepare does, but where the source and
// the output share a file system, gives the source itself a temporary name
// there (a hard link, with its last-write time set to now as a copy's
// would be) instead of copying it: the same cost for any size. Where that
// cannot be done (another file system, no hard links, refused, a new name
// that cannot be proven to be the file) it is copied; the choice is made
// anew for every body. A source with other names is always copied, so that
// what is published does not change with them, and so is one whose copy
// would get other access than the file has (platform::copyKeepsAccessOf),
// so that readers get the same either way. `beforeCopying`, when given, is
// called before a copy is begun and may throw to stop it. Throws as prepare.
std::unique_ptr<PreparedFile> prepareBody(SourceFile& source, const std::string& outputDirectory,
                                          const std::string& destination,
                                          const std::function<void()>& beforeCopying = {},
                                          const std::function<void()>& progress = {});

// Held while a message's files take their final names in an output: by
// every mover of this account publishing there, so that a reader never sees
// one mover's header with another's body of the same name. It is a lock on
// a file in each of the output's keepings, which nobody else can open, hold
// or remove; each, so that a keeping renamed and another made beside it
// still hold every mover back. Throws UnpublishedFile naming the lock's
// file when one cannot be had within a few seconds.
class PublishingLock {
 public:
  explicit PublishingLock(Keeping& keeping);
  ~PublishingLock();
  PublishingLock(const PublishingLock&) = delete;
  PublishingLock& operator=(const PublishingLock&) = delete;

  // Before each rename it guards: throws UnpublishedFile unless the
  // keeping's name still leads to the directory it held the lock in, and
  // the lock file there is the one locked. Otherwise a keeping renamed
  // meanwhile could let another mover in beside this one; the move is
  // given up as after a crash.
  void check() const;

 private:
  Keeping& keeping;
  std::vector<platform::FileHandle> locks;
  platform::FileInfo lockInfo;  // the lock in keeping.path()
  std::string lockPath;
};

// The name of the publishing lock's file in a keeping.
inline constexpr char kPublishingLockName[] = "publishing.lock";

// prepare, then publish at once.
void publish(SourceFile& source, const std::string& outputDirectory, const std::string& destination,
             bool stripMarker, const std::function<void()>& progress = {});

// Throws std::runtime_error "Input and output directory are the same:
// <output>" when a file only this call can have written into
// `outputKeeping` (the output's keeping), with contents only it knows, made
// durable and closed, shows up under the same name in the keeping of that
// name in `inputDirectory`: the output is the input seen another way (a
// FUSE, network or overlay view), where device and inode numbers prove
// nothing. Whatever else stands under that name proves nothing either and
// changes nothing. Throws UnpublishedFile when the keeping cannot be
// written to.
void checkOutputIsNotInput(const std::string& inputDirectory, const std::string& outputDirectory,
                           const std::string& outputKeeping);

// A name no other mover, on this host or another, can have chosen:
// "<host>-<process id>-<random>-<n>". The random part, drawn once per
// process, keeps movers apart that share a host name and a process id
// (containers, where every mover is process 1); host and id tell an
// operator whose it is.
std::string uniqueName();

// A fresh temporary name in `directory`:
// ".spoolpacer-" uniqueName() ".tmp". No naming rule of the spool
// recognises it, and its length does not depend on any message's name.
std::string temporaryIn(const std::string& directory);

// Removes the temporaries in `directory` that nobody is writing any more:
// their writers, on this host or another, have ended. A running mover's
// temporaries are never touched, whatever their names say. Errors are
// ignored; the next sweep tries again.
void sweepLeftoverTemporaries(const std::string& directory);

// `directory` joined with `name` by the platform's separator.
std::string joinPath(const std::string& directory, const std::string& name);
// The directory part of `path` ("." when it has none), and its file name.
std::string directoryOf(const std::string& path);
std::string fileNameOf(const std::string& path);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_PUBLISHER_H_
