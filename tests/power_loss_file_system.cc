/*
 * Simulates a power loss over a real directory tree, so that a run can be cut at a chosen
 * operation and the disk put back as it might look at the next start. Calls that change or sync
 * the disk pass through operate(), which counts them, throws PowerCut at the chosen one and
 * refuses those after it; the rest go on to the real file system. Beside the real files it keeps a
 * model of what was synced: names per directory in durableEntries, contents per file id in
 * durableContents. syncFile() and syncDirectory() add to that model, and rollBack() prunes and
 * rebuilds the watched directories from it, then starts afresh.
 */
#include "power_loss_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "test_support.h"

namespace spoolpacer::testing {

namespace fs = std::filesystem;

namespace {

std::error_code powerIsOff() { return std::make_error_code(std::errc::io_error); }

// Throws when the path doesn't exist, so watched directories have to be there before the
// constructor runs.
std::string canonical(const std::string& path) { return fs::canonical(path).string(); }

// The whole contents of an open file, whatever it was opened for.
std::string contentsOf(platform::FileHandle file) {
  // Opening through /proc gives a new descriptor at offset 0: the handle's own position stays put,
  // and a file whose name is already gone can still be read.
  return readFile("/proc/self/fd/" + std::to_string(file));
}

}  // namespace

PowerLossFileSystem::PowerLossFileSystem(std::vector<std::string> watched) {
  // The order given here matters later: position i is the bit that stands for this directory in
  // rollBack()'s keptDirectories.
  for (const std::string& directory : watched) directories.push_back(canonical(directory));
  takeAllAsDurable();
}

// The count runs from now, not from the start. With done at 3, cutAfter(2) sets cutAt to 5: two
// more operations go through and the third throws. Zero cuts the very next one, and nullopt lifts
// a planned cut.
void PowerLossFileSystem::cutAfter(std::optional<int> count) {
  cutAt = count ? std::optional<int>(done + *count) : std::nullopt;
}

// Has to be called before the real operation, so that the one being cut leaves no trace on the
// disk. PowerCut is thrown once; after that the answer is false, and callers that go on cleaning
// up get an error instead of a second exception. An operation counts even if the real call then
// fails.
bool PowerLossFileSystem::operate() {
  if (out) return false;
  if (cutAt && done == *cutAt) {
    out = true;
    throw PowerCut{};
  }
  ++done;
  return true;
}

// Inode numbers are reused once a file is gone, so the model tells files apart by ids of its own.
// An inode seen before keeps its id; a new one gets the next.
std::uint64_t PowerLossFileSystem::idOf(std::uint64_t inode) {
  const auto [it, added] = fileIds.try_emplace(inode, lastId + 1);
  if (added) ++lastId;
  return it->second;
}

// Looks at names with lstat, so a symbolic link is an entry of its own and isn't followed, even
// when it points to a directory. Directories share the one value kDirectory, as they are matched
// by name alone. A name that can't be examined is left out.
PowerLossFileSystem::Entries PowerLossFileSystem::entriesNow(const std::string& directory) {
  Entries entries;
  for (fs::directory_iterator it(directory), end; it != end; ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) {
      entries[it->path().filename().string()] =
          S_ISDIR(st.st_mode) ? kDirectory : idOf(static_cast<std::uint64_t>(st.st_ino));
    }
  }
  return entries;
}

std::vector<std::string> PowerLossFileSystem::treeOf(const std::string& directory) {
  std::vector<std::string> tree{directory};
  for (const auto& [name, file] : entriesNow(directory)) {
    if (file != kDirectory) continue;
    for (std::string& inner : treeOf(directory + "/" + name)) tree.push_back(std::move(inner));
  }
  return tree;
}

// Takes the present state of the disk as if it had been synced in full. Ids may be forgotten here
// because both maps that use them are refilled in the same pass; lastId runs on, so old ids don't
// come back.
void PowerLossFileSystem::takeAllAsDurable() {
  durableEntries.clear();
  durableContents.clear();
  fileIds.clear();
  for (const std::string& root : directories) {
    for (const std::string& directory : treeOf(root)) {
      durableEntries[directory] = entriesNow(directory);
      for (const auto& [name, file] : durableEntries[directory]) {
        if (file != kDirectory) durableContents[file] = readFile(directory + "/" + name);
      }
    }
  }
}

// The result refers into one of the maps or to kNone, so it holds only as long as that map's entry
// isn't replaced.
const PowerLossFileSystem::Entries& PowerLossFileSystem::survivorsOf(
    const std::string& directory, bool kept, const std::map<std::string, Entries>& now) const {
  // A directory never synced comes back empty, unless its changes were kept.
  static const Entries kNone;
  const std::map<std::string, Entries>& from = kept ? now : durableEntries;
  const auto it = from.find(directory);
  return it == from.end() ? kNone : it->second;
}

void PowerLossFileSystem::prune(const std::string& directory, bool kept,
                                const std::map<std::string, Entries>& now,
                                std::map<std::uint64_t, std::string>& remade) {
  // What stands now as it comes back stays as it is: the same file, with
  // its times and number, as after any real power loss. The rest goes.
  const Entries& survivors = survivorsOf(directory, kept, now);
  // The loop goes over the snapshot rather than the disk, so removing files doesn't disturb it.
  const auto current = now.find(directory);
  if (current == now.end()) return;
  for (const auto& [name, file] : current->second) {
    const std::string path = directory + "/" + name;
    const auto survivor = survivors.find(name);
    const auto contents = durableContents.find(file);
    // The same name isn't enough: the file must be the same one, with the contents last synced. If
    // "abc" was synced and "def" appended after it, the file on disk reads "abcdef", so it goes
    // here and rebuild() writes "abc" in its place.
    const bool stays = survivor != survivors.end() && survivor->second == file &&
                       (file == kDirectory ||
                        (contents != durableContents.end() && readFile(path) == contents->second));
    if (!stays) {
      fs::remove_all(path);
    } else if (file == kDirectory) {
      prune(path, kept, now, remade);
    } else {
      // emplace keeps the first path found for a file with several names; any of them serves as a
      // source for links.
      remade.emplace(file, path);
    }
  }
}

// Expects prune() to be done: whatever still stands under a surviving name is taken to be right
// and isn't compared again.
void PowerLossFileSystem::rebuild(const std::string& directory, bool kept,
                                  const std::map<std::string, Entries>& now,
                                  std::map<std::uint64_t, std::string>& remade, long ageSeconds) {
  for (const auto& [name, file] : survivorsOf(directory, kept, now)) {
    const std::string path = directory + "/" + name;
    if (file == kDirectory) {
      // symlink_status doesn't follow links, so a dangling one still counts as present.
      if (!fs::exists(fs::symlink_status(path))) {
        fs::create_directory(path);
        fs::permissions(path, fs::perms::owner_all);
      }
      rebuild(path, kept, now, remade, ageSeconds);
      continue;
    }
    if (fs::exists(fs::symlink_status(path))) {
      // Stayed. A time the mover set since (a linked body dated now) is
      // metadata the disk may lose with the rest: back as the file was
      // dated, so that the next run finds it rested as it had.
      struct stat st {};
      // With ageSeconds at 3600, a file dated within the last 1800 seconds is dated back, while an
      // older one keeps its time.
      if (::lstat(path.c_str(), &st) == 0 && st.st_mtime > ::time(nullptr) - ageSeconds / 2) {
        setAge(path, ageSeconds);
      }
      continue;
    }
    // A name the directory kept for a file whose data never reached the
    // disk comes back as an empty file; names of one file (a hard link
    // across the directories) come back as names of one file.
    const auto contents = durableContents.find(file);
    const auto first = remade.find(file);
    // If linking fails, the contents are written as a separate file instead.
    if (first != remade.end() && ::link(first->second.c_str(), path.c_str()) == 0) continue;
    writeFile(path, contents == durableContents.end() ? std::string() : contents->second);
    setAge(path, ageSeconds);
    remade.emplace(file, path);
  }
}

// Bit i of keptDirectories says that directories[i], with its subdirectories, keeps its names as
// they stand now, synced or not; 5 (binary 101) keeps the first and the third. File contents fall
// back to what was synced either way.
void PowerLossFileSystem::rollBack(long ageSeconds, unsigned keptDirectories) {
  std::map<std::string, Entries> now;  // before any file is made anew
  for (const std::string& root : directories) {
    for (const std::string& directory : treeOf(root)) now[directory] = entriesNow(directory);
  }
  std::map<std::uint64_t, std::string> remade;  // file id -> path it has again
  // Pruning runs over all the directories before any is rebuilt, so that remade already knows the
  // survivors everywhere. Otherwise a file lost in the first directory but still standing in the
  // second would be written anew instead of linked to it.
  for (std::size_t i = 0; i < directories.size(); ++i) {
    prune(directories[i], (keptDirectories >> i & 1U) != 0, now, remade);
  }
  for (std::size_t i = 0; i < directories.size(); ++i) {
    rebuild(directories[i], (keptDirectories >> i & 1U) != 0, now, remade, ageSeconds);
  }
  // The rebuilt tree is the starting point of the next run. The planned cut goes with the count,
  // so cutAfter() has to be called again for another one.
  takeAllAsDurable();
  out = false;
  cutAt.reset();
  done = 0;
}

// Reading isn't counted, here or in the next two methods, so extra lookups don't shift the point
// of a cut. With the power out it fails but doesn't throw.
std::error_code PowerLossFileSystem::status(const std::string& path, bool followLinks,
                                            FileInfo& info) {
  return out ? powerIsOff() : real.status(path, followLinks, info);
}

std::error_code PowerLossFileSystem::openForReading(const std::string& path, FileHandle& file,
                                                    FileInfo& info) {
  return out ? powerIsOff() : real.openForReading(path, file, info);
}

std::error_code PowerLossFileSystem::read(FileHandle file, char* data, std::size_t size,
                                          std::size_t& got) {
  return out ? powerIsOff() : real.read(file, data, size, got);
}

std::error_code PowerLossFileSystem::createExclusive(const std::string& path, FileHandle& file) {
  if (!operate()) return powerIsOff();
  const std::error_code error = real.createExclusive(path, file);
  struct stat st {};
  if (!error && ::fstat(static_cast<int>(file), &st) == 0) {
    // Overwrites instead of asking idOf(): the inode may have belonged to a removed file, and the
    // new one would inherit that file's synced contents.
    fileIds[static_cast<std::uint64_t>(st.st_ino)] = ++lastId;  // a new file, whatever its number
  }
  return error;
}

// Leaves durableContents alone: what is written here survives a rollback only after syncFile().
std::error_code PowerLossFileSystem::write(FileHandle file, const char* data, std::size_t size) {
  return operate() ? real.write(file, data, size) : powerIsOff();
}

std::error_code PowerLossFileSystem::copy(FileHandle from, FileHandle to, std::size_t size,
                                          std::size_t& copied) {
  return operate() ? real.copy(from, to, size, copied) : powerIsOff();
}

std::error_code PowerLossFileSystem::removeAbandoned(const std::string& path) {
  return operate() ? real.removeAbandoned(path) : powerIsOff();
}

std::error_code PowerLossFileSystem::setSize(FileHandle file, std::uint64_t size) {
  return operate() ? real.setSize(file, size) : powerIsOff();
}

std::error_code PowerLossFileSystem::keepAccess(FileHandle file, FileHandle sourceFile,
                                                const FileInfo& source) {
  return operate() ? real.keepAccess(file, sourceFile, source) : powerIsOff();
}

std::error_code PowerLossFileSystem::link(FileHandle file, const std::string& path,
                                          const std::string& newPath) {
  return operate() ? real.link(file, path, newPath) : powerIsOff();
}

std::error_code PowerLossFileSystem::touch(const std::string& path, const FileInfo& expected,
                                           std::int64_t modifiedNanos) {
  return operate() ? real.touch(path, expected, modifiedNanos) : powerIsOff();
}

std::error_code PowerLossFileSystem::renameIfSame(const std::string& from, const FileInfo& expected,
                                                  const std::string& to) {
  return operate() ? real.renameIfSame(from, expected, to) : powerIsOff();
}

// Makes the contents durable but not the name, which needs syncDirectory() on its directory. A cut
// at this call throws before the snapshot, so the earlier synced contents remain in force.
std::error_code PowerLossFileSystem::syncFile(FileHandle file) {
  if (!operate()) return powerIsOff();
  const std::error_code error = real.syncFile(file);
  if (!error) {
    struct stat st {};
    if (::fstat(static_cast<int>(file), &st) == 0) {
      durableContents[idOf(static_cast<std::uint64_t>(st.st_ino))] = contentsOf(file);
    }
  }
  return error;
}

std::error_code PowerLossFileSystem::close(FileHandle file) {
  // Descriptors go with the process whatever the power does; closing one
  // changes nothing on the disk.
  const std::error_code error = real.close(file);
  // The handle is given back even with the power out; only the reported result changes.
  return out ? powerIsOff() : error;
}

std::error_code PowerLossFileSystem::rename(FileHandle file, const std::string& from,
                                            const std::string& to) {
  // The handle is closed in every case, as the real one does.
  bool on = false;
  // operate() may throw before the real rename gets the handle, so it is closed here and the cut
  // passed on.
  try {
    on = operate();
  } catch (const PowerCut&) {
    (void)real.close(file);
    throw;
  }
  if (!on) {
    (void)real.close(file);
    return powerIsOff();
  }
  return real.rename(file, from, to);
}

std::error_code PowerLossFileSystem::syncDirectory(const std::string& directory) {
  if (!operate()) return powerIsOff();
  const std::error_code error = real.syncDirectory(directory);
  if (!error) {
    const std::string which = canonical(directory);
    for (const std::string& root : directories) {
      // Records the names of this one directory, not those below it. The keys are canonical paths,
      // hence the conversion. The added slash keeps neighbours apart: under root /a/in, /a/in/x
      // matches and /a/input doesn't.
      if (which == root || which.starts_with(root + "/")) durableEntries[which] = entriesNow(which);
    }
  }
  return error;
}

// The name is gone from the disk at once but stays in durableEntries until its directory is
// synced, so a rollback before that brings the file back.
std::error_code PowerLossFileSystem::remove(const std::string& path) {
  return operate() ? real.remove(path) : powerIsOff();
}

std::error_code PowerLossFileSystem::moveIfSame(const std::string& from, const FileInfo& expected,
                                                const std::string& to) {
  return operate() ? real.moveIfSame(from, expected, to) : powerIsOff();
}

// A move between directories becomes durable in two halves, one sync for each directory. After a
// cut between them the file can come back under both names or under neither, depending on which
// was synced first.
std::error_code PowerLossFileSystem::moveOpen(FileHandle file, const std::string& from,
                                              const std::string& to) {
  return operate() ? real.moveOpen(file, from, to) : powerIsOff();
}

std::error_code PowerLossFileSystem::makeDirectory(const std::string& path) {
  return operate() ? real.makeDirectory(path) : powerIsOff();
}

std::error_code PowerLossFileSystem::removeDirectory(const std::string& path) {
  return operate() ? real.removeDirectory(path) : powerIsOff();
}

}  // namespace spoolpacer::testing
