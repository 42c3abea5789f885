// FileSystem: every file-system operation of a move, behind one interface.
//
// A move is a sequence of these calls, and whether a message survives a
// crash depends only on their order. Keeping them behind one seam lets a test
// stand between the mover and the disk, and lets each platform supply its own
// native calls. Every operation reports failure as an error code with the
// system's reason; none throws.
#ifndef SPOOLPACER_PLATFORM_FILE_SYSTEM_H_
#define SPOOLPACER_PLATFORM_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace spoolpacer::platform {

enum class FileType { regular, directory, symlink, other };

// What the mover needs to know of one file.
struct FileInfo {
  FileType type = FileType::other;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t permissions = 0;  // the rwx bits for owner, group and others
  bool sticky = false;            // a directory whose entries only their owners may remove
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint64_t size = 0;

  // The same file, however it was reached (another spelling, a link).
  bool sameFileAs(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
};

// An open file; kNoFile when none.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The file at `path`; a symbolic link itself unless `followLinks`.
  virtual std::error_code status(const std::string& path, bool followLinks, FileInfo& info) = 0;

  // Opens an existing file for reading and describes what was opened. Never
  // blocks, even on a FIFO; follows a symbolic link at `path`.
  virtual std::error_code openForReading(const std::string& path, FileHandle& file,
                                         FileInfo& info) = 0;

  // Reads up to `size` bytes; `got` is 0 only at the end of the file.
  virtual std::error_code read(FileHandle file, char* data, std::size_t size, std::size_t& got) = 0;

  // Creates a new file readable and writable by its owner only. Exclusive:
  // fails when anything of that name exists, and never follows a link.
  virtual std::error_code createExclusive(const std::string& path, FileHandle& file) = 0;

  // Writes all of `size` bytes.
  virtual std::error_code write(FileHandle file, const char* data, std::size_t size) = 0;

  // Copies up to `size` bytes from the position of `from` to that of `to`
  // inside the kernel, advancing both; `copied` is 0 at the end of `from`.
  // Fails with std::errc::not_supported where the two files cannot be
  // copied this way, and the caller reads and writes instead.
  virtual std::error_code copy(FileHandle from, FileHandle to, std::size_t size,
                               std::size_t& copied) = 0;

  // Gives `file` the owner and group of `source` as far as the process may
  // set them, then the permissions of `source`, minus the group's when the
  // group could not be kept: never wider than the source.
  virtual std::error_code keepOwnerAndPermissions(FileHandle file, const FileInfo& source) = 0;

  // Forces the file's contents and attributes to stable storage.
  virtual std::error_code syncFile(FileHandle file) = 0;

  virtual std::error_code close(FileHandle file) = 0;

  // Renames `from` onto `to` in one step, replacing a file at `to`. Neither
  // the rename nor a replaced file's removal is durable before the
  // directory is synced.
  virtual std::error_code rename(const std::string& from, const std::string& to) = 0;

  // Forces the directory's entries (creations, renames, removals) to stable
  // storage.
  virtual std::error_code syncDirectory(const std::string& directory) = 0;

  // Removes a directory entry (a link itself, not its target). A missing
  // entry is no error.
  virtual std::error_code remove(const std::string& path) = 0;
};

// The file system the mover uses: the native one unless a test has put
// another in its place.
FileSystem& fileSystem();

}  // namespace spoolpacer::platform

#endif  // SPOOLPACER_PLATFORM_FILE_SYSTEM_H_
