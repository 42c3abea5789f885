// The operating-system services Spoolpacer needs, behind one small interface.
//
// Everything above this folder reaches the operating system only through the
// functions declared here, so adding a platform means adding one
// implementation file beside platform_posix.cc and nothing else.
#ifndef SPOOLPACER_PLATFORM_PLATFORM_H_
#define SPOOLPACER_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/byte_buffer.h"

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

// Replaces `buffer` with the whole contents of the regular file at `path`.
// Fails (and leaves `buffer` in an unspecified state) when the file cannot be
// opened, is not a regular file, cannot be read, or delivers fewer bytes than
// its size said. Never blocks on a FIFO or device.
std::error_code readWholeFile(const std::string& path, ByteBuffer& buffer);

// Creates a new file at `path` with `bytes` as its contents and forces them
// to stable storage before returning. The creation is exclusive and does not
// follow a symbolic link at `path`: an existing entry of that name makes it
// fail. On failure a partly written file may remain; the caller removes it.
std::error_code writeNewFileDurably(const std::string& path, const ByteBuffer& bytes);

// Forces the directory entries of `directory` (creations, renames) to stable
// storage.
std::error_code syncDirectory(const std::string& directory);

// The type of a directory entry as the listing reports it, without a status
// query. `symlink` is the link itself; `unknown` means the file system did
// not say, and the caller must ask.
enum class EntryType { regular, directory, symlink, other, unknown };

// Calls `visit` with the name and type of every entry of `directory` except
// "." and "..", in the order the file system delivers them. Fails when the
// directory cannot be opened or read; entries visited before a read error
// stay visited. An exception thrown by `visit` passes through.
std::error_code listDirectory(const std::string& directory,
                              const std::function<void(std::string_view, EntryType)>& visit);

}  // namespace spoolpacer::platform

#endif  // SPOOLPACER_PLATFORM_PLATFORM_H_
