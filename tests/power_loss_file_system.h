// A file system for tests that knows what a power cut would keep.
//
// It passes every call to the real file system under a set of watched
// directories and remembers, for each of them, what has been made durable:
// a file's contents count once the file is synced; a new name, a rename or a
// removal counts once the directory holding it is synced. That is all POSIX
// promises after a crash, and all a mover may rely on; real file systems
// often keep more, which is why a kill -9 cannot show an ordering fault.
//
// After `cutAfter` operations that change or sync something, the power goes:
// the next such operation throws PowerCut, and from then on every call fails
// without touching the disk, as the unwinding mover's clean-up would find.
// rollBack() then puts the watched directories into a state the disk may
// come back with. A file's unsynced data is always lost. A directory's
// unsynced changes may be lost (the state its last sync made durable) or
// kept (a file system may commit a directory on its own at any moment,
// before the data of the files it names); each watched directory goes its
// own way, and the directories inside it (at any depth) with it, each by
// what was synced of it.
#ifndef SPOOLPACER_TESTS_POWER_LOSS_FILE_SYSTEM_H_
#define SPOOLPACER_TESTS_POWER_LOSS_FILE_SYSTEM_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "forwarding_file_system.h"

namespace spoolpacer::testing {

// Thrown at the cut. Not a std::exception, so nothing in the mover catches it.
struct PowerCut {};

class PowerLossFileSystem : public ForwardingFileSystem {
 public:
  // Watches `directories`, taking what is in them now as durable.
  explicit PowerLossFileSystem(std::vector<std::string> directories);

  // Cuts the power after `count` more changing operations; nullopt never.
  void cutAfter(std::optional<int> count);
  bool powerIsOut() const { return out; }
  // Changing operations passed through since construction or rollBack().
  int operationsDone() const { return done; }

  // Rebuilds every watched directory, with each file's durable contents
  // (empty when they never were synced) and a last-write time `ageSeconds`
  // in the past, then turns the power back on. Directory number i (in the
  // order given to the constructor) keeps its unsynced changes when bit i
  // of `keptDirectories` is set, and loses them otherwise. What is there
  // afterwards counts as durable.
  void rollBack(long ageSeconds, unsigned keptDirectories);

  std::error_code status(const std::string& path, bool followLinks, FileInfo& info) override;
  std::error_code openForReading(const std::string& path, FileHandle& file,
                                 FileInfo& info) override;
  std::error_code read(FileHandle file, char* data, std::size_t size, std::size_t& got) override;
  std::error_code createExclusive(const std::string& path, FileHandle& file) override;
  std::error_code write(FileHandle file, const char* data, std::size_t size) override;
  std::error_code copy(FileHandle from, FileHandle to, std::size_t size,
                       std::size_t& copied) override;
  std::error_code removeAbandoned(const std::string& path) override;
  std::error_code setSize(FileHandle file, std::uint64_t size) override;
  std::error_code keepAccess(FileHandle file, FileHandle sourceFile,
                             const FileInfo& source) override;
  std::error_code link(FileHandle file, const std::string& path,
                       const std::string& newPath) override;
  std::error_code touch(const std::string& path, const FileInfo& expected,
                        std::int64_t modifiedNanos) override;
  std::error_code syncFile(FileHandle file) override;
  std::error_code close(FileHandle file) override;
  std::error_code rename(FileHandle file, const std::string& from, const std::string& to) override;
  std::error_code renameIfSame(const std::string& from, const FileInfo& expected,
                               const std::string& to) override;
  std::error_code syncDirectory(const std::string& directory) override;
  std::error_code remove(const std::string& path) override;
  std::error_code moveIfSame(const std::string& from, const FileInfo& expected,
                             const std::string& to) override;
  std::error_code moveOpen(FileHandle file, const std::string& from,
                           const std::string& to) override;
  std::error_code makeDirectory(const std::string& path) override;
  std::error_code removeDirectory(const std::string& path) override;

 private:
  // Counts one changing operation, or throws PowerCut when it is the one
  // the power does not survive. False when the power is already out.
  bool operate();
  // One view of a directory: entry name -> file id. A file id names one
  // file for the life of this object; inode numbers do not, since a removed
  // file's number is soon given to a new one while the old durable entry
  // may still need the old file's contents.
  // A directory inside a watched one has the id kDirectory.
  using Entries = std::map<std::string, std::uint64_t>;
  static constexpr std::uint64_t kDirectory = 0;
  Entries entriesNow(const std::string& directory);
  // `directory` and every directory in it, at any depth.
  std::vector<std::string> treeOf(const std::string& directory);
  // What `directory` holds after the cut: its entries now where `kept`,
  // else as last synced.
  const Entries& survivorsOf(const std::string& directory, bool kept,
                             const std::map<std::string, Entries>& now) const;
  // Removes what does not come back as it is now; `remade` learns what
  // stays, by id.
  void prune(const std::string& directory, bool kept, const std::map<std::string, Entries>& now,
             std::map<std::uint64_t, std::string>& remade);
  // Makes what comes back and is not there.
  void rebuild(const std::string& directory, bool kept, const std::map<std::string, Entries>& now,
               std::map<std::uint64_t, std::string>& remade, long ageSeconds);
  std::uint64_t idOf(std::uint64_t inode);
  void takeAllAsDurable();

  std::vector<std::string> directories;
  std::map<std::string, Entries> durableEntries;         // by directory
  std::map<std::uint64_t, std::string> durableContents;  // by file id
  std::map<std::uint64_t, std::uint64_t> fileIds;        // inode -> id of the file it is now
  std::uint64_t lastId = 0;
  std::optional<int> cutAt;
  int done = 0;
  bool out = false;
};

}  // namespace spoolpacer::testing

#endif  // SPOOLPACER_TESTS_POWER_LOSS_FILE_SYSTEM_H_
