// What the Windows files of the platform layer share: paths in their long
// wide form, Windows' errors as the program reports them, handles, and a
// folder only this account may change. Nothing outside platform/ sees it.
#ifndef SPOOLPACER_PLATFORM_WINDOWS_INTERNAL_H_
#define SPOOLPACER_PLATFORM_WINDOWS_INTERNAL_H_

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "platform/windows_text.h"

namespace spoolpacer::platform {

// Directories can be opened only with this flag; files do not mind it.
constexpr DWORD kOpenAnything = FILE_FLAG_BACKUP_SEMANTICS;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// `code` as the program reports it: the generic (errno) code where one
// means the same, Windows' own otherwise; lastError() for GetLastError().
std::error_code windowsError(DWORD code);
std::error_code lastError();
// `path` in the long form the wide functions take.
std::wstring widePath(const std::string& path);
HANDLE handleOf(FileHandle file);
FileHandle fileOf(HANDLE handle);
// What `handle` is open on; `isLink` where it was opened as the link itself.
std::error_code describeHandle(HANDLE handle, bool isLink, FileInfo& info);

// Makes the folder `path` that only this account, SYSTEM and the
// Administrators may change, protected from what its parent passes on and
// passing its own list on to everything made in it.
std::error_code makePrivateDirectory(const std::string& path);

}  // namespace spoolpacer::platform

#endif  // SPOOLPACER_PLATFORM_WINDOWS_INTERNAL_H_
