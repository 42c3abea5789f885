// FileSystem: every file-system operation of a move, behind one interface.
//
// A move is a sequence of these calls, and whether a message survives a
// crash depends only on their order. Keeping them behind one seam lets a test
// stand between the mover and the disk, and lets each platform supply its own
// native calls. Every operation reports failure as an error code with the
// system's reason; none throws.
#ifndef SPOOLPACER_PLATFORM_FILE_SYSTEM_H_
#define SPOOLPACER_PLATFORM_FILE_SYSTEM_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace spoolpacer::platform {

// `other` is everything else: devices, FIFOs, sockets.
enum class FileType { regular, directory, symlink, other };

// What the mover needs to know of one file.
struct FileInfo {
  FileType type = FileType::other;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t permissions = 0;  // the rwx bits for owner, group and others
  bool sticky = false;            // a directory whose entries only their owners may remove
  bool setId = false;             // set-user-id or set-group-id: a copy does not keep it
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint64_t size = 0;
  std::uint64_t allocated = 0;     // bytes it takes on disk: less than size when sparse
  std::uint64_t links = 1;         // names it has in the file system
  std::int64_t modifiedNanos = 0;  // last write, since 1970-01-01 UTC
  // Last change of the file or its attributes, since 1970-01-01 UTC. No
  // program can set it back, so it tells when a file came to be where it is.
  std::int64_t changedNanos = 0;
  // Its attributes forbid removing or renaming it, or anything in it when
  // it is a directory, whoever asks (immutable, append-only).
  bool pinned = false;

  // The same file, however it was reached (another spelling, a link).
  bool sameFileAs(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
};

// Reasons of this layer that the system has no code for.
enum class FileFault {
  nameReplaced = 1,  // a name no longer refers to the open file it named
  inUse,             // another program is writing the file
  openToOthers,      // the account's own directory, but others may change it now
};
std::error_code make_error_code(FileFault fault);

// An open file; kNoFile when none.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The file at `path`; a symbolic link itself unless `followLinks`.
  virtual std::error_code status(const std::string& path, bool followLinks, FileInfo& info) = 0;

  // A handle on `directory` for statusIn, to be closed with close; kNoFile
  // where there is none to be had, and statusIn then goes by the path.
  virtual FileHandle openForStatus(const std::string& directory);

  // As status of `directory`, the separator (unless it ends in one) and
  // `name`. Where `directoryHandle` is openForStatus's for `directory`, the
  // name may be looked up in the directory it holds open, which spares the
  // system walking the whole path again for every name of a large
  // directory; the path is then only for the default, which asks status.
  virtual std::error_code statusIn(FileHandle directoryHandle, const std::string& directory,
                                   std::string_view name, bool followLinks, FileInfo& info);

  // Opens an existing file for reading and describes what was opened. Never
  // blocks, even on a FIFO, never makes a terminal the controlling one, and
  // follows a symbolic link at `path`. Opening some devices does something
  // by itself: the caller examines the path first and opens only a regular
  // file, then checks that the handle is the file it examined.
  virtual std::error_code openForReading(const std::string& path, FileHandle& file,
                                         FileInfo& info) = 0;

  // Opens for reading the regular file at `relative` (names joined by the
  // separator) below `directory`, as openForReading does, but following no
  // symbolic link or reparse point at any step of `relative`: something a
  // writer of `directory` planted under one of those names leads nowhere.
  // Fails with std::errc::too_many_symbolic_link_levels where a step is a
  // link, and with std::errc::permission_denied where the file is not a
  // regular one.
  virtual std::error_code openBelow(const std::string& directory, const std::string& relative,
                                    FileHandle& file, FileInfo& info);

  // Reads up to `size` bytes of the small file at `path` into `text`,
  // opened only for that moment and sharing everything, so that neither a
  // program holding it open nor one opening it meanwhile is refused, nor
  // refuses it. Follows no link at `path`.
  virtual std::error_code readShared(const std::string& path, std::size_t size, std::string& text);

  // Opens the regular file at `path` for reading only, sharing everything,
  // as readShared does, for a file of any size: neither a program holding
  // it nor one opening it meanwhile is refused, and the handle keeps
  // nobody out. Follows no link at `path`.
  virtual std::error_code openShared(const std::string& path, FileHandle& file, FileInfo& info);

  // Describes an open file as it is now.
  virtual std::error_code describe(FileHandle file, FileInfo& info) = 0;

  // Opens an existing file as openForReading does, but only to look at it:
  // the handle keeps nobody out and asks for no more than describing the
  // file needs, so that a running mover and the file's writers and readers
  // never notice it. Fails as openForReading would, where it can tell.
  virtual std::error_code openToLook(const std::string& path, FileHandle& file, FileInfo& info) = 0;

  // Keeps writers away from the open regular file `file` until it is
  // closed. Fails with FileFault::inUse while another process has it open
  // for writing, or holds a lock on it that excludes readers and could
  // write it (a write lock, which needs it open for writing, or a lock
  // whose holder's account may write it): a writer not done with it. A
  // lock that any reader could take holds nothing back. `watched` tells
  // whether, from now on, a writer opening it is seen by writerArrived;
  // where the system cannot watch it (another owner's file without the
  // right to, a file system without the means) only the file's size and
  // times tell, and the caller judges by them.
  virtual std::error_code keepWritersAway(FileHandle file, bool& watched) = 0;

  // Fails with FileFault::inUse where keepWritersAway would, as far as the
  // system tells without keeping anyone away for longer than the question
  // takes; keeps nothing afterwards.
  virtual std::error_code findWriters(FileHandle file) = 0;

  // True once another process opened or cut the watched `file` for
  // writing. Its writes wait until `file` is closed, or for the system's
  // grace time (tens of seconds on Linux) at most.
  virtual bool writerArrived(FileHandle file) = 0;

  // Makes `file` refuse no reader any more, keeping it open for reading
  // (it may be replaced by another handle on the same file): a reader that
  // shares only reading is refused while any handle may write or delete
  // the file. Writers are no longer kept away by it then.
  virtual std::error_code letReadersIn(FileHandle& file) = 0;

  // Reads up to `size` bytes; `got` is 0 only at the end of the file.
  virtual std::error_code read(FileHandle file, char* data, std::size_t size, std::size_t& got) = 0;

  // Creates a new file readable and writable by its owner only. Exclusive:
  // fails when anything of that name exists, and never follows a link.
  // While it is open, no other process (on this host or, where the file
  // system carries locks, on another) can remove it with removeAbandoned.
  virtual std::error_code createExclusive(const std::string& path, FileHandle& file) = 0;

  // Opens the existing regular file at `path`, never following a link, to
  // be written in place: nothing is made, cut or moved, and on a full
  // file system it may still be written where it has room already. Others
  // may read it meanwhile, between the writes. Fails with
  // std::errc::no_such_file_or_directory where there is none, and with
  // std::errc::permission_denied where it is not a regular file.
  virtual std::error_code openToRewrite(const std::string& path, FileHandle& file) = 0;

  // Removes the regular file at `path` when nobody is writing it: its
  // writer's createExclusive handle is closed (the writer ended or crashed),
  // or, where the file system cannot tell, it has not been written for a
  // day. Leaves links, other kinds of file and files in use alone.
  virtual std::error_code removeAbandoned(const std::string& path) = 0;

  // Writes all of `size` bytes.
  virtual std::error_code write(FileHandle file, const char* data, std::size_t size) = 0;

  // Copies up to `size` bytes from the position of `from` to that of `to`
  // inside the kernel, advancing both; `copied` is 0 at the end of `from`.
  // Fails with std::errc::not_supported where the two files cannot be
  // copied this way, and the caller reads and writes instead.
  virtual std::error_code copy(FileHandle from, FileHandle to, std::size_t size,
                               std::size_t& copied) = 0;

  // Moves both positions to `offset`.
  virtual std::error_code seek(FileHandle file, std::uint64_t offset) = 0;

  // The first stretch of `file` at or after `from` that holds data, as
  // [start, end); start is the size when only a hole follows. A file
  // system that does not track holes reports the whole rest as data.
  virtual std::error_code findData(FileHandle file, std::uint64_t from, std::uint64_t& start,
                                   std::uint64_t& end) = 0;

  // Makes the file `size` bytes long; what is added is a hole.
  virtual std::error_code setSize(FileHandle file, std::uint64_t size) = 0;

  // Gives `file` the permissions, owner and group, and access control list
  // of `source` (open as `sourceFile`) as far as the process may set them:
  // never wider than the source. When the group or the list cannot be
  // kept, the group's rights go too.
  virtual std::error_code keepAccess(FileHandle file, FileHandle sourceFile,
                                     const FileInfo& source) = 0;

  // Gives the open regular file `file`, reached at `path`, the second name
  // `newPath` on the same file system. Never follows a link at `path`;
  // when `path` turns out not to name `file` any more, the new name is
  // removed again and the result is FileFault::nameReplaced. Fails with
  // std::errc::cross_device_link across file systems, with
  // FileFault::inUse where a writer keeps it as keepWritersAway tells, and
  // with another reason where hard links are refused or the new name could
  // not be kept from sweepers (a reader holding a lock on it). Until `file` is closed,
  // removeAbandoned leaves the new name alone, as it does a temporary that
  // createExclusive made.
  virtual std::error_code link(FileHandle file, const std::string& path,
                               const std::string& newPath) = 0;

  // Sets the last-write time of the file at `path` to `modifiedNanos`
  // (since 1970-01-01 UTC; kNow for now), when that still is the file
  // `expected` (FileFault::nameReplaced otherwise). Setting it to now takes
  // only the right to write the file; any other time, its owner.
  static constexpr std::int64_t kNow = INT64_MIN;
  virtual std::error_code touch(const std::string& path, const FileInfo& expected,
                                std::int64_t modifiedNanos) = 0;

  // Forces the file's contents and attributes to stable storage.
  virtual std::error_code syncFile(FileHandle file) = 0;

  virtual std::error_code close(FileHandle file) = 0;

  // Renames `from` onto `to` in one step, replacing a file at `to`, but
  // only while `from` still names the open `file` (FileFault::nameReplaced
  // otherwise). Closes `file` in every case. Neither the rename nor a
  // replaced file's removal is durable before the directory is synced.
  virtual std::error_code rename(FileHandle file, const std::string& from,
                                 const std::string& to) = 0;

  // Renames `from` onto `to` in one step, replacing a file at `to`, but
  // only while `from` still names the file `expected` (FileFault::
  // nameReplaced otherwise). Renaming onto another name of the same file
  // does nothing at all and leaves `from` in place.
  virtual std::error_code renameIfSame(const std::string& from, const FileInfo& expected,
                                       const std::string& to) = 0;

  // Renames `from` to `to` in one step, but only while `from` still names
  // the file `expected` (FileFault::nameReplaced otherwise), and never onto
  // anything: fails with std::errc::file_exists when `to` exists. A file
  // open anywhere keeps its handles. Neither name's change is durable before
  // both directories are synced.
  virtual std::error_code moveIfSame(const std::string& from, const FileInfo& expected,
                                     const std::string& to) = 0;

  // Renames the open regular file `file`, reached at `from`, to `to` in one
  // step, never onto anything (std::errc::file_exists), and only while
  // `from` still names it (FileFault::nameReplaced otherwise). `file` stays
  // open and refers to the file under its new name.
  virtual std::error_code moveOpen(FileHandle file, const std::string& from,
                                   const std::string& to) = 0;

  // Makes a directory that only this process's account may enter, list or
  // change (see platform::checkOwnDirectory). Fails with
  // std::errc::file_exists when anything of that name exists.
  virtual std::error_code makeDirectory(const std::string& path) = 0;

  // Removes the empty directory `path`; a missing one is no error.
  virtual std::error_code removeDirectory(const std::string& path) = 0;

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

template <>
struct std::is_error_code_enum<spoolpacer::platform::FileFault> : std::true_type {};

#endif  // SPOOLPACER_PLATFORM_FILE_SYSTEM_H_
