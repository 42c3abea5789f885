// The operating-system services Spoolpacer needs, behind one small interface.
//
// Everything above this folder reaches the operating system only through the
// functions declared here, so adding a platform means adding one
// implementation file beside platform_posix.cc and nothing else.
#ifndef SPOOLPACER_PLATFORM_PLATFORM_H_
#define SPOOLPACER_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace spoolpacer::platform {

// Suspends the calling thread for at least `seconds` whole seconds. A signal
// that arrives meanwhile is handled and the sleep goes on to its end: the
// pause between cycles is never shortened by an interrupt. Values <= 0
// return at once.
void sleepSeconds(int seconds);

// Suspends the calling thread for at least `millis` milliseconds, likewise
// not shortened by signals. Values <= 0 return at once.
void sleepMillis(std::int32_t millis);

// The present system time in UTC as a count of 100-nanosecond units since
// 1601-01-01 00:00 UTC (the file-time epoch).
std::uint64_t systemFileTime();

// Installs `handler` for the interrupt signal (Ctrl+C). The installation is
// one-shot: the disposition returns to the default on delivery, so a second
// interrupt ends the process by the platform's default action. Returns false
// when the system refuses the installation.
bool installInterruptHandler(void (*handler)(int));

// Writes `size` bytes to standard output without any buffering or locking.
// Safe to call from a signal handler; errors are ignored, since a handler has
// nobody to report them to.
void writeStandardOutputFromSignal(const char* text, std::size_t size);

// The part of the name of the mover's own directories that tells whose
// they are: this process's account, as the system names it.
std::string accountTag();

// Whether `directory`, not followed where it is a link, is a directory of
// this process's own: a real directory, owned by this process's account,
// that nobody else may create, rename or remove anything in, nor open a
// file in it for writing (the system's administrators aside, who may do
// anything). `info` describes it. Fails with FileFault::openToOthers when
// it is a directory of this account's that others may change now (its
// permissions or access list widened since it was made), with
// std::errc::permission_denied when it is anything else, and with the
// system's reason when it cannot be examined.
std::error_code checkOwnDirectory(const std::string& directory, FileInfo& info);

// Where `directory`'s file system shows a file this process makes there as
// another account's, or as open to others, when it is not (a view such as
// bindfs with --force-user or --perms): what it shows, in words for a
// warning; empty where it shows files as they are, or where nothing could
// be made to find out. No directory of this account's can be told apart
// from anyone's there. Makes one file, and removes it.
std::string ownershipMisshown(const std::string& directory);

// Whether `directory`'s file system shows two names of one file as two
// files, numbering files by their names rather than keeping their identity
// (sshfs, CIFS without server inode numbers): a file renamed there shows
// another identity under its new name. Found out once per file system by
// giving a file made in `directory`, which should be one only this process
// may change, a second name.
bool numbersFilesByName(const std::string& directory);

// Opens the file at `path` in a directory that checkOwnDirectory accepts,
// making it where it is missing, and takes the lock on it that excludes
// every other holder, on this host or another where the file system
// carries locks; it goes with `lock` or with the process. Waits up to
// `waitMillis` for a holder to let go, then fails with
// std::errc::resource_unavailable_try_again. Nobody but this process's
// account can open the file, so nobody else can hold the lock.
std::error_code lockFile(const std::string& path, int waitMillis, FileHandle& lock);
void unlockFile(FileHandle lock);

// Whether this process may create and remove entries in `directory`: fails
// with the system's reason (a read-only file system, no write permission)
// when it may not.
std::error_code checkDirectoryWritable(const std::string& directory);

// Whether this process may remove `entry` from `directory` where it may
// write the directory: false in a sticky directory for an entry that
// neither it nor the directory's owner owns, unless it is privileged.
bool mayRemoveFrom(const FileInfo& directory, const FileInfo& entry);

// Whether others than the directory's owner may rename or remove entries of
// `directory` that are not theirs: it lets its group or others write and is
// not sticky (the group's bits show an access list's mask, so a named
// entry's write counts). False where access lists decide otherwise
// (Windows).
bool othersMayRenameIn(const FileInfo& directory);

// Whether the system lets nobody give a file another name (a hard link)
// unless they own it or may read and write it: then each name a file has
// was made by someone entitled to it. Asked each time, as an administrator
// may change it while the mover runs; false where the system cannot say.
bool hardLinksNeedAccess();

// The names `file` has in `directory` (hard links), by a look at its
// entries: for a warning that says which names hold a message back;
// nullopt where the system does not tell.
std::optional<std::vector<std::string>> namesIn(const std::string& directory, const FileInfo& file);

// Whether a copy of the regular file `source` (open as `sourceFile`) into
// `outputDirectory`, given its access as FileSystem::keepAccess gives it,
// would have exactly the access the file itself has now: the same owner,
// group, permissions and access control list, nothing inherited from the
// directory and nothing dropped. Only then may the file itself be published
// under a second name instead of a copy: readers must get the same access
// either way.
bool copyKeepsAccessOf(const std::string& outputDirectory, FileHandle sourceFile,
                       const FileInfo& source);

// The program's arguments, its own name first, in UTF-8 as every path above
// this layer is: on Windows read as the system holds them (Unicode, not the
// ANSI code page), with "*" and "?" expanded against file names as its
// console programs do; elsewhere exactly `argv`.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// A line to add to a command-line error, where the way this system splits
// a command line into `arguments` may have joined or cut them otherwise than
// the user meant; empty where it has nothing to add.
std::string commandLineHint(const std::vector<std::string>& arguments);

// Paths are UTF-8 strings throughout; only these bytes separate their
// parts, so every other byte of a name, whatever character it belongs to,
// passes through untouched.
// The separator this system writes between a folder and a name.
extern const char kPathSeparator;
// `name` in `directory`: the directory as given, the separator unless it
// ends in one, and the name.
std::string pathIn(const std::string& directory, std::string_view name);
// A folder given on the command line spelled as every use of it will
// reach it. On Windows: a long-form ("\\?\") path takes only backslashes,
// so its slashes become them; a separator that ends it goes (but a root's),
// since names are appended to it; and the dots and blanks that end its last
// name go, as the system drops them wherever it makes the path full, so
// "out." is "out" everywhere (in the long form they are part of the name).
// Elsewhere `folder` as it is.
std::string folderAsUsed(const std::string& folder);

// Whether `c` separates the parts of a path here ('/', and on Windows '\\'
// too).
bool isPathSeparator(char c);
// Whether a path may begin with a drive ("C:"), as on Windows.
extern const bool kPathsHaveDrives;

// This process's id.
std::uint64_t currentProcessId();

// Whether process `pid` of this host runs now, and runs the program this
// process runs (by its file's name): false for a process gone, or another
// program's; nullopt where the system does not tell.
std::optional<bool> runsThisProgram(std::uint64_t pid);

// A program of this host that holds a file: open (Windows), or locked
// (elsewhere), as far as the system shows it to this process.
struct ProgramHolding {
  std::uint64_t pid = 0;
  std::string name;
};
// The programs holding the file at `path`, found by the file itself (the
// Restart Manager on Windows; the processes' open files and their locks
// elsewhere); empty where none is seen, which proves nothing: a holder on
// another host, or one hidden from this account, is never seen.
std::vector<ProgramHolding> programsHolding(const std::string& path);

// This machine's name, as far as the system knows one; may be empty.
std::string hostName();

// `seconds` since 1970 as a UTC calendar time.
std::tm utcTime(std::time_t seconds);

// The bytes this process may still write into `directory`'s file system.
// Fails with std::errc::not_supported where the file system keeps no
// account of its space.
std::error_code availableSpace(const std::string& directory, std::uint64_t& bytes);

// Where `error` says that `directory`'s file system had no room for a new
// file, what it lacks, in words for a warning ("no free inodes", ...);
// empty for any other error.
std::string spaceLacking(const std::string& directory, std::error_code error);

// Where `directory`'s file system is known to keep the locks taken on it to
// this host alone (sshfs and other FUSE file systems over remote stores), so
// that a mover on another host using it too is not held back: its type as
// the system names it ("fuse.sshfs"). Empty for every other file system,
// whether it carries locks to other hosts or keeps to one.
std::string locksStayOnThisHost(const std::string& directory);

// Whether `error` says that a file system went away under the mover, not
// that anything is wrong with a file or a spool: a network or cluster
// volume whose servers cannot be reached now, a mount gone stale. Every
// other step on it would fail the same way until it is back.
bool volumeUnreachable(std::error_code error);

// Runs `program` as the service manager that started this process expects,
// and returns its exit status. On Windows, when the Service Control Manager
// started it, `program` runs as the service: reported as starting, as
// running once notifyServiceManager says "READY=1", as stopping once it
// says "STOPPING=1" or a stop is asked, and as stopped when `program`
// returns, a status other than 0 as a service-specific error (so that the
// service's failure actions restart it). Everywhere else, and on Windows
// from a console or a script, this is just program().
int runUnderServiceManager(const std::function<int()>& program);

// True once the service manager has asked this process to stop (a Windows
// service's stop or the system's shutdown): the run then ends in order as
// soon as the message being moved is whole.
bool stopRequested();

// Records a notice, a warning or an error in the system's log for services
// when the process runs as one (the Windows Event Log: Application, source
// "Spoolpacer"); does nothing otherwise, and on Linux, where the journal
// reads standard error.
enum class LogLevel { information, warning, error };
void logEvent(LogLevel level, const std::string& text);

// One step in the life of one message, for an operator to follow later: on
// Linux a journal entry of its own, `text` with `fields` ("NAME", "value";
// names in capitals) beside it, wherever a journal runs, whatever standard
// error is; nothing where none runs. On Windows nothing: the Event Log
// keeps warnings and errors only, which a trail of every message would
// flood.
void logTrail(const std::string& text,
              const std::vector<std::pair<std::string, std::string>>& fields);

// Tells the service manager that started this process (systemd, or the
// Windows Service Control Manager) about it: `state` is one or more
// "NAME=value" lines such as "READY=1", "STATUS=...", "STOPPING=1" or
// "WATCHDOG=1". Where a manager has no use for one (Windows keeps no status
// text, and takes "WATCHDOG=1" as progress of a pending start or stop), it
// is dropped. Does nothing, and costs nothing, when no service manager
// listens.
void notifyServiceManager(const std::string& state);

// True when a service manager listens to notifyServiceManager.
bool serviceManagerListens();

// How often the service manager wants to hear "WATCHDOG=1" before it
// deems the process hung, in milliseconds; 0 when it does not watch. (For
// the Windows Service Control Manager, the wait hint of a pending state.)
std::int64_t watchdogTimeoutMillis();

// True when standard error is connected to the system journal, which reads
// a "<N>" prefix on each line as that line's priority.
bool standardErrorIsJournal();

// Whether `directory` holds an entry of exactly the name `name`, byte for
// byte. Where the file system folds case, a path may reach a file whose
// name differs from the one asked for; this tells the two apart.
bool hasEntryNamed(const std::string& directory, const std::string& name);

// Whether `name` in `directory` reaches another entry as its short (8.3)
// name, which some file systems give each long name: MESS~5JY.EML may be
// messagelongname.eml. False where names have no second spelling.
bool isShortNameOfAnother(const std::string& directory, const std::string& name);

// The type of a directory entry as the listing reports it, without a status
// query. `symlink` is the link itself; `unknown` means the file system did
// not say, and the caller must ask.
enum class EntryType { regular, directory, symlink, other, unknown };

// Whether an entry so listed may be a directory: one, or one of no type.
inline bool mayBeDirectory(EntryType type) {
  return type == EntryType::directory || type == EntryType::unknown;
}

// Calls `visit` with the name and type of every entry of `directory` except
// "." and "..", in the order the file system delivers them. Fails when the
// directory cannot be opened or read; entries visited before a read error
// stay visited. An exception thrown by `visit` passes through.
std::error_code listDirectory(const std::string& directory,
                              const std::function<void(std::string_view, EntryType)>& visit);

}  // namespace spoolpacer::platform

#endif  // SPOOLPACER_PLATFORM_PLATFORM_H_
