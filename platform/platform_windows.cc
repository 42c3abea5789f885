// Windows implementation of the platform layer.
//
// Paths are narrow strings in UTF-8 everywhere above this layer, and every
// call here is the wide ("W") form, so a name reaches the file system as it
// is, whatever the ANSI code page: one that code page cannot spell, or whose
// double-byte characters hold a backslash byte, is no different from any
// other. A path too long for the classic limit goes in its long form. Error codes that have a
// portable meaning are reported as the generic (errno) codes, so that the rest of the program
// compares them with std::errc and operators read the same reasons on both platforms; the rest keep
// Windows' own code and text.

#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <restartmanager.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cwctype>
#include <functional>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/native.h"
#include "platform/platform.h"
#include "platform/windows_internal.h"
#include "platform/windows_text.h"

// The start-up code expands "*" and "?" in the arguments against file names,
// as the console programs of this platform do; an argument that matches
// nothing is passed on unchanged.
extern "C" {
int _dowildcard = -1;
// The runtime's own reading of the wide command line, with the same
// expansion; its last argument is the runtime's start-up information.
struct StartupInfo {
  int newMode;
};
int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expandWildcards,
                   StartupInfo* startup);
}

namespace spoolpacer::platform {

// Shared with the other Windows files through windows_internal.h.

// `path` as the wide functions take it: always the long form ("\\?\"
// and the full path), in which a name means a file and nothing else. In the
// classic form CON.hdr, NUL, AUX, COM1 or LPT1.eml in any folder name the
// device, a trailing dot or blank is dropped, and the length is limited to
// 260 characters. The folder part is made full by the system; the last name
// is appended as it is, since making it full would turn a reserved name
// into its device.
std::wstring widePath(const std::string& path) {
  std::wstring result = wide(path);
  if (result.starts_with(L"\\\\?\\") || result.starts_with(L"\\\\.\\")) return result;
  for (wchar_t& c : result) {
    if (c == L'/') c = L'\\';
  }
  const std::size_t cut = result.find_last_of(L"\\:");
  std::wstring name = cut == std::wstring::npos ? result : result.substr(cut + 1);
  std::wstring folder = cut == std::wstring::npos ? L"." : result.substr(0, cut + 1);
  if (name == L"." || name == L"..") {
    folder = result;
    name.clear();
  }
  const DWORD size = GetFullPathNameW(folder.c_str(), 0, nullptr, nullptr);
  if (size == 0) return result;
  std::wstring full(size, L'\0');
  full.resize(GetFullPathNameW(folder.c_str(), size, full.data(), nullptr));
  if (!name.empty()) {
    if (!full.ends_with(L'\\')) full.push_back(L'\\');
    full += name;
  }
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  return L"\\\\?\\" + full;
}

// Two names as the file system compares them: case does not count.
bool sameNameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return !a.empty() && CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                            static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The last name of a path, either separator.
std::wstring_view lastNameOf(std::wstring_view path) {
  const std::size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring_view::npos ? path : path.substr(cut + 1);
}

// Whether `handle`, opened by `path`, is the file whose own (long) name
// `path` ends in, in any case, and not another file that the name reaches
// as its short name: MESS~5JY.eml may open messagelongname.eml. Where the
// system cannot tell, it counts as the file's own.
bool openedByItsOwnName(HANDLE handle, const std::wstring& path) {
  std::wstring final(MAX_PATH, L'\0');
  DWORD size = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()),
                                         FILE_NAME_NORMALIZED);
  if (size >= final.size()) {
    final.resize(size);
    size = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()),
                                     FILE_NAME_NORMALIZED);
  }
  if (size == 0 || size >= final.size()) return true;
  final.resize(size);
  return sameNameIgnoringCase(lastNameOf(final), lastNameOf(path));
}

HANDLE handleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
FileHandle fileOf(HANDLE handle) { return reinterpret_cast<FileHandle>(handle); }

// File times count 100 ns from 1601; ours count nanoseconds from 1970.
std::int64_t nanosOf(std::uint64_t fileTime) {
  constexpr std::uint64_t kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;
  return (static_cast<std::int64_t>(fileTime) - static_cast<std::int64_t>(kUnixEpochAsFileTime)) *
         100;
}

std::uint64_t fileTimeOf(const FILETIME& time) {
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

std::error_code describeHandle(HANDLE handle, bool isLink, FileInfo& info) {
  BY_HANDLE_FILE_INFORMATION about{};
  if (!GetFileInformationByHandle(handle, &about)) return lastError();
  info = FileInfo{};
  if (isLink) {
    info.type = FileType::symlink;
  } else if ((about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.type = FileType::directory;
  } else if (GetFileType(handle) == FILE_TYPE_DISK) {
    info.type = FileType::regular;
  }
  // The volume's serial number and the file's index name one file however
  // it was reached, as device and inode do elsewhere.
  info.device = about.dwVolumeSerialNumber;
  info.inode = (std::uint64_t{about.nFileIndexHigh} << 32) | about.nFileIndexLow;
  info.size = (std::uint64_t{about.nFileSizeHigh} << 32) | about.nFileSizeLow;
  info.allocated = info.size;  // holes are not kept here
  info.links = about.nNumberOfLinks;
  info.permissions = (about.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  info.modifiedNanos = nanosOf(fileTimeOf(about.ftLastWriteTime));
  // The change time, which programs cannot set through the usual calls;
  // where the file system does not keep one, the later of creation (a
  // copy into the folder) and last write stands in.
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
      basic.ChangeTime.QuadPart != 0) {
    info.changedNanos = nanosOf(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart));
  } else {
    info.changedNanos =
        nanosOf(std::max(fileTimeOf(about.ftCreationTime), fileTimeOf(about.ftLastWriteTime)));
  }
  return {};
}

// `handle`, just opened by `name`, as a source file: `file` and `info`
// where it is one, otherwise closed again with the reason.
std::error_code acceptOpened(HANDLE handle, const std::wstring& name, FileHandle& file,
                             FileInfo& info) {
  // A body's name is made from its header's, so it may be another
  // message's short name: that file is not this message's body.
  if (!openedByItsOwnName(handle, name)) {
    CloseHandle(handle);
    return windowsError(ERROR_FILE_NOT_FOUND);
  }
  // The read-only attribute stops a deletion that the access rights
  // allow: such a file is no message to publish.
  BY_HANDLE_FILE_INFORMATION about{};
  if (GetFileInformationByHandle(handle, &about) &&
      (about.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    CloseHandle(handle);
    return windowsError(ERROR_FILE_READ_ONLY);
  }
  if (const std::error_code error = describeHandle(handle, false, info)) {
    CloseHandle(handle);
    return error;
  }
  file = fileOf(handle);
  return {};
}

namespace {

class WindowsFileSystem final : public FileSystem {
 public:
  std::error_code status(const std::string& path, bool followLinks, FileInfo& info) override {
    const HANDLE handle =
        CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                    kOpenAnything | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError();
    bool isLink = false;
    if (!followLinks) {
      FILE_ATTRIBUTE_TAG_INFO tag{};
      isLink = GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
               (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
               tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
    }
    const std::error_code error = describeHandle(handle, isLink, info);
    CloseHandle(handle);
    return error;
  }

  std::error_code openForReading(const std::string& path, FileHandle& file,
                                 FileInfo& info) override {
    // No FILE_SHARE_WRITE: a file that another program still has open for
    // writing cannot be opened, so a message is never copied half-written.
    // DELETE access: while this handle is open, a program that opens the
    // file later without sharing deletion (a scanner, a backup agent) is
    // refused, so nothing can stop the removal once the message is
    // published; one that holds it already makes this open fail, before
    // anything is published. Write access too where it is to be had, which
    // this handle never uses to write: only with it may a body that gets a
    // second name be flushed (FlushFileBuffers asks for it).
    constexpr DWORD kShareReading = FILE_SHARE_READ | FILE_SHARE_DELETE;
    constexpr DWORD kFlags = kOpenAnything | FILE_FLAG_SEQUENTIAL_SCAN;
    const std::wstring name = widePath(path);
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareReading,
                                nullptr, OPEN_EXISTING, kFlags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      handle = CreateFileW(name.c_str(), GENERIC_READ | DELETE, kShareReading, nullptr,
                           OPEN_EXISTING, kFlags, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) return lastError();
    return acceptOpened(handle, name, file, info);
  }

  std::error_code openToLook(const std::string& path, FileHandle& file, FileInfo& info) override {
    // Sharing everything, and asking only to read the attributes and the
    // owner: no writer, reader or mover is refused anything for it. Whether
    // another program holds the file without sharing, or has it open for
    // writing, cannot be asked without refusing that program for a moment,
    // so it is not asked.
    const std::wstring name = widePath(path);
    const HANDLE handle = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll,
                                      nullptr, OPEN_EXISTING, kOpenAnything, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError();
    return acceptOpened(handle, name, file, info);
  }

  std::error_code describe(FileHandle file, FileInfo& info) override {
    return describeHandle(handleOf(file), false, info);
  }

  std::error_code keepWritersAway(FileHandle, bool& watched) override {
    // The handle openForReading gave shares no writing: a writer that had
    // the file open made that open fail, and one that comes later is
    // refused for as long as the handle is open. Nothing is left to watch.
    watched = false;
    return {};
  }

  bool writerArrived(FileHandle) override { return false; }

  std::error_code findWriters(FileHandle) override {
    return {};  // see openToLook: only the file's times can tell
  }

  std::error_code letReadersIn(FileHandle& file) override {
    // Read access only, sharing everything, in place of the handle that
    // refused writers and could write and delete.
    const HANDLE reopened = ReOpenFile(handleOf(file), GENERIC_READ, kShareAll, 0);
    if (reopened == INVALID_HANDLE_VALUE) return lastError();
    CloseHandle(handleOf(std::exchange(file, fileOf(reopened))));
    return {};
  }

  std::error_code read(FileHandle file, char* data, std::size_t size, std::size_t& got) override {
    DWORD read = 0;
    const auto ask = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
    if (!ReadFile(handleOf(file), data, ask, &read, nullptr)) return lastError();
    got = read;
    return {};
  }

  std::error_code createExclusive(const std::string& path, FileHandle& file) override {
    // CREATE_NEW fails on any existing entry, a link included, which it
    // never follows.
    const HANDLE handle = CreateFileW(widePath(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                      0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError();
    file = fileOf(handle);
    return {};
  }

  std::error_code openShared(const std::string& path, FileHandle& file, FileInfo& info) override {
    const HANDLE handle =
        CreateFileW(widePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError();
    std::error_code error = describeHandle(handle, false, info);
    if (!error && info.type != FileType::regular) {
      error = std::make_error_code(std::errc::permission_denied);
    }
    if (error) {
      CloseHandle(handle);
      return error;
    }
    file = fileOf(handle);
    return {};
  }

  std::error_code readShared(const std::string& path, std::size_t size,
                             std::string& text) override {
    const HANDLE handle = CreateFileW(widePath(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError();
    FileInfo info;
    std::error_code error = describeHandle(handle, false, info);
    if (!error && info.type != FileType::regular) {
      error = std::make_error_code(std::errc::permission_denied);
    }
    text.assign(size, '\0');
    DWORD got = 0;
    if (!error && !ReadFile(handle, text.data(), static_cast<DWORD>(size), &got, nullptr)) {
      error = lastError();
    }
    CloseHandle(handle);
    text.resize(error ? 0 : got);
    return error;
  }

  std::error_code openToRewrite(const std::string& path, FileHandle& file) override {
    // Sharing everything, so that a reader elsewhere is never refused by
    // it; a reader that shares no writing keeps it out for a moment, and
    // the caller tries again.
    const HANDLE handle =
        CreateFileW(widePath(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_ACCESS_DENIED) return std::make_error_code(std::errc::permission_denied);
      return windowsError(code);
    }
    FileInfo info;
    if (describeHandle(handle, false, info) || info.type != FileType::regular) {
      CloseHandle(handle);
      return std::make_error_code(std::errc::permission_denied);
    }
    file = fileOf(handle);
    return {};
  }

  std::error_code removeAbandoned(const std::string& path) override {
    // Its writer opened it sharing nothing, so while it writes the
    // deletion fails with a sharing violation, here and across a network
    // share alike. Links and anything but a plain file are left alone.
    FileInfo info;
    if (const std::error_code error = status(path, false, info)) return error;
    if (info.type != FileType::regular) return {};
    if (!DeleteFileW(widePath(path).c_str())) {
      const DWORD code = GetLastError();
      if (code != ERROR_SHARING_VIOLATION && code != ERROR_FILE_NOT_FOUND) {
        return windowsError(code);
      }
    }
    return {};
  }

  std::error_code write(FileHandle file, const char* data, std::size_t size) override {
    while (size > 0) {
      DWORD written = 0;
      const auto ask = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
      if (!WriteFile(handleOf(file), data, ask, &written, nullptr)) return lastError();
      data += written;
      size -= written;
    }
    return {};
  }

  std::error_code copy(FileHandle, FileHandle, std::size_t, std::size_t&) override {
    return std::make_error_code(std::errc::not_supported);
  }

  std::error_code seek(FileHandle file, std::uint64_t offset) override {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(handleOf(file), to, nullptr, FILE_BEGIN)) return lastError();
    return {};
  }

  std::error_code findData(FileHandle file, std::uint64_t from, std::uint64_t& start,
                           std::uint64_t& end) override {
    // Sparse files are rare on Windows spools and are copied whole: the
    // rest of the file counts as data.
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handleOf(file), &size)) return lastError();
    start = from;
    end = static_cast<std::uint64_t>(size.QuadPart);
    return {};
  }

  std::error_code setSize(FileHandle file, std::uint64_t size) override {
    if (const std::error_code error = seek(file, size)) return error;
    if (!SetEndOfFile(handleOf(file))) return lastError();
    return {};
  }

  std::error_code keepAccess(FileHandle, FileHandle, const FileInfo&) override {
    // A new file inherits the output directory's access control list, which
    // is how Windows administrators grant access to a spool.
    return {};
  }

  std::error_code link(FileHandle file, const std::string& path,
                       const std::string& newPath) override {
    // No lock keeps a sweeper from deleting the new name meanwhile (the
    // handle shares deletion, which the move needs for its rename); the
    // rename then fails, the message waits for the next cycle, and nothing
    // is lost.
    if (!CreateHardLinkW(widePath(newPath).c_str(), widePath(path).c_str(), nullptr))
      return lastError();
    FileInfo opened;
    FileInfo linked;
    if (describe(file, opened) || status(newPath, false, linked) || !opened.sameFileAs(linked)) {
      DeleteFileW(widePath(newPath).c_str());
      return make_error_code(FileFault::nameReplaced);
    }
    return {};
  }

  std::error_code touch(const std::string& path, const FileInfo& expected,
                        std::int64_t modifiedNanos) override {
    // Attributes only: no sharing rule stands against this open, so a
    // reader's handle on the same file does not either.
    const HANDLE handle =
        CreateFileW(widePath(path).c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES, kShareAll,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError();
    FileInfo opened;
    std::error_code error = describeHandle(handle, false, opened);
    if (!error && !opened.sameFileAs(expected)) error = make_error_code(FileFault::nameReplaced);
    if (!error) {
      FILETIME when{};
      if (modifiedNanos == kNow) {
        GetSystemTimeAsFileTime(&when);
      } else {
        constexpr std::int64_t kUnixEpochAsFileTime = 116'444'736'000'000'000LL;
        const auto ticks = static_cast<std::uint64_t>(modifiedNanos / 100 + kUnixEpochAsFileTime);
        when.dwLowDateTime = static_cast<DWORD>(ticks);
        when.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
      }
      if (!SetFileTime(handle, nullptr, nullptr, &when)) error = lastError();
    }
    CloseHandle(handle);
    return error;
  }

  std::error_code syncFile(FileHandle file) override {
    if (!FlushFileBuffers(handleOf(file))) return lastError();
    return {};
  }

  std::error_code close(FileHandle file) override {
    if (!CloseHandle(handleOf(file))) return lastError();
    return {};
  }

  std::error_code rename(FileHandle file, const std::string& from, const std::string& to) override {
    // The writer's handle shares nothing, so the rename can only come after
    // it is closed; until then nobody can have replaced the file, and what
    // is checked here is that nobody did before.
    FileInfo opened;
    FileInfo named;
    std::error_code error = describe(file, opened);
    if (!error) error = status(from, false, named);
    if (!error && !opened.sameFileAs(named)) error = make_error_code(FileFault::nameReplaced);
    const std::error_code closeError = close(file);
    if (error) return error;
    if (closeError) return closeError;
    // Write-through: the rename is on the disk when the call returns.
    if (!MoveFileExW(widePath(from).c_str(), widePath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return lastError();
    }
    return {};
  }

  std::error_code renameIfSame(const std::string& from, const FileInfo& expected,
                               const std::string& to) override {
    FileInfo named;
    if (const std::error_code error = status(from, false, named)) return error;
    if (!named.sameFileAs(expected)) return make_error_code(FileFault::nameReplaced);
    // Write-through: the rename is on the disk when the call returns.
    if (!MoveFileExW(widePath(from).c_str(), widePath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return lastError();
    }
    return {};
  }

  std::error_code moveIfSame(const std::string& from, const FileInfo& expected,
                             const std::string& to) override {
    FileInfo named;
    if (const std::error_code error = status(from, false, named)) return error;
    if (!named.sameFileAs(expected)) return make_error_code(FileFault::nameReplaced);
    // No MOVEFILE_REPLACE_EXISTING: an existing `to` makes it fail. A file
    // open elsewhere moves as long as every handle on it shares deletion,
    // as the mover's own handles do. Write-through: on the disk when the
    // call returns.
    if (!MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
      return lastError();
    }
    return {};
  }

  std::error_code moveOpen(FileHandle file, const std::string& from,
                           const std::string& to) override {
    FileInfo opened;
    FileInfo named;
    if (const std::error_code error = describe(file, opened)) return error;
    if (const std::error_code error = status(from, false, named)) return error;
    if (!named.sameFileAs(opened)) return make_error_code(FileFault::nameReplaced);
    // Through the handle, which holds the right to delete: it is this very
    // file that moves, whatever its name meanwhile. (Wine also keeps a
    // handle's idea of its file's volume only when the file is renamed
    // through it; renamed by its path, the handle reports volume 0.)
    const std::wstring target = widePath(to);
    std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.data(), target.size() * sizeof(wchar_t));
    if (!SetFileInformationByHandle(handleOf(file), FileRenameInfo, rename,
                                    static_cast<DWORD>(buffer.size()))) {
      return lastError();
    }
    return {};
  }

  std::error_code makeDirectory(const std::string& path) override;

  std::error_code removeDirectory(const std::string& path) override {
    if (!RemoveDirectoryW(widePath(path).c_str())) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return windowsError(code);
    }
    return {};
  }

  std::error_code syncDirectory(const std::string& directory) override {
    const HANDLE handle = CreateFileW(widePath(directory).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      kShareAll, nullptr, OPEN_EXISTING, kOpenAnything, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      // Flushing a directory needs write access to it, which a file system
      // may refuse; the renames were written through already. A directory
      // that is not there at all is still an error.
      const std::error_code error = lastError();
      return GetFileAttributesW(widePath(directory).c_str()) == INVALID_FILE_ATTRIBUTES
                 ? error
                 : std::error_code{};
    }
    FlushFileBuffers(handle);  // best effort: not every file system flushes directories
    CloseHandle(handle);
    return {};
  }

  std::error_code remove(const std::string& path) override {
    if (!DeleteFileW(widePath(path).c_str())) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return windowsError(code);
    }
    return {};
  }
};

}  // namespace

namespace native {

void sleepSeconds(int seconds) {
  // The standard library's sleep: the interrupt handler runs on a thread of
  // its own, so nothing shortens this.
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void sleepMillis(std::int32_t millis) {
  if (millis > 0) Sleep(static_cast<DWORD>(millis));
}

std::uint64_t systemFileTime() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
}

bool hardLinksNeedAccess() {
  // Windows documents no rule that keeps a user who may only open a file
  // from giving it another name in a folder they may write: some builds
  // ask the linker for the right to change the file's attributes, but
  // nothing promises it, so no file's other names are vouched for here.
  return false;
}

FileSystem& fileSystem() {
  static WindowsFileSystem files;
  return files;
}

}  // namespace native

namespace {

void (*interruptHandler)(int) = nullptr;
std::atomic<bool> interruptDelivered{false};

void onRuntimeInterrupt(int signalNumber) {
  interruptDelivered.store(true);
  interruptHandler(signalNumber);
}

// Once the runtime has delivered the one interrupt its handler gets, a
// second Ctrl+C ends the program, as the console's default action does;
// also where a process has no console of its own (a service wrapper, a
// scheduled task, Wine), where the default would do nothing.
BOOL WINAPI endOnSecondInterrupt(DWORD event) {
  if (event != CTRL_C_EVENT || !interruptDelivered.load()) return FALSE;
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

bool installInterruptHandler(void (*handler)(int)) {
  interruptHandler = handler;
  interruptDelivered.store(false);
  if (!SetConsoleCtrlHandler(endOnSecondInterrupt, TRUE)) return false;
  // The runtime resets SIGINT to its default before it calls the handler,
  // which makes the handler one-shot.
  return std::signal(SIGINT, onRuntimeInterrupt) != SIG_ERR;
}

void writeStandardOutputFromSignal(const char* text, std::size_t size) {
  // The handler runs on a thread of its own, where the runtime's unbuffered
  // write is safe; in text mode it writes "\r\n" like every other line.
  while (size > 0) {
    const int written = _write(1, text, static_cast<unsigned>(size));
    if (written <= 0) break;
    text += written;
    size -= static_cast<std::size_t>(written);
  }
}

std::error_code WindowsFileSystem::makeDirectory(const std::string& path) {
  return makePrivateDirectory(path);
}

std::error_code lockFile(const std::string& path, int waitMillis, FileHandle& lock) {
  // Opened sharing reading and writing, so that a scanner's or a backup
  // agent's open never stands in our way, nor ours in theirs; the lock is a
  // byte-range lock, which only another LockFileEx can be refused by, and
  // which goes with the handle or the process. Reading is all the lock
  // needs. Not deletion: while it is held, nobody can rename or remove the
  // file and lock a new one under its name beside the holder.
  const std::wstring name = widePath(path);
  // A program that opened the file sharing nothing (a scanner, or a mover
  // of an earlier release, whose lock that was) is waited for a while:
  // nothing tells the two apart.
  const int sharingWait = waitMillis < 2000 ? 2000 : waitMillis;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int waited = 0;; waited += 10) {
    handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    const DWORD code = GetLastError();
    if (code != ERROR_SHARING_VIOLATION) return windowsError(code);
    if (waited >= sharingWait) {
      return std::make_error_code(std::errc::resource_unavailable_try_again);
    }
    Sleep(10);
  }
  FileInfo info;
  if (describeHandle(handle, false, info) || info.type != FileType::regular) {
    CloseHandle(handle);
    return std::make_error_code(std::errc::permission_denied);
  }
  for (int waited = 0;; waited += 10) {
    OVERLAPPED at{};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      lock = fileOf(handle);
      return {};
    }
    const DWORD code = GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
      CloseHandle(handle);
      return windowsError(code);
    }
    if (waited >= waitMillis) {
      CloseHandle(handle);
      return std::make_error_code(std::errc::resource_unavailable_try_again);
    }
    Sleep(10);
  }
}

void unlockFile(FileHandle lock) {
  if (lock != kNoFile) CloseHandle(handleOf(lock));
}

std::error_code checkDirectoryWritable(const std::string& directory) {
  // The right to delete what is inside; sharing rules do not weigh it, so
  // this works on the input directory that lockDirectory holds.
  const HANDLE handle = CreateFileW(widePath(directory).c_str(), FILE_DELETE_CHILD, kShareAll,
                                    nullptr, OPEN_EXISTING, kOpenAnything, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastError();
  CloseHandle(handle);
  return {};
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** arguments = nullptr;
  wchar_t** environment = nullptr;
  StartupInfo startup{};
  if (__wgetmainargs(&count, &arguments, &environment, _dowildcard, &startup) < 0 ||
      arguments == nullptr) {
    return std::vector<std::string>(argv, argv + argc);  // as the runtime read them
  }
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) result.push_back(narrow(arguments[i]));
  return result;
}

std::string commandLineHint(const std::vector<std::string>& arguments) {
  // The runtime reads \" as a quote inside the argument, so a quoted folder
  // ending in a backslash runs on into the next argument, and the quote
  // itself stays in what it read: no file name can hold one here.
  const bool quoteKept = std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) {
    return a.find('"') != std::string::npos;
  });
  if (!quoteKept) return {};
  return "A quoted folder that ends in a backslash escapes its closing quote: end it without "
         "the backslash, as in i=\"C:\\Mail In\", or double it, as in i=\"C:\\Mail In\\\\\".";
}

std::string folderAsUsed(const std::string& folder) {
  std::string result = folder;
  const bool longForm = result.starts_with("\\\\?\\") || result.starts_with("//?/");
  if (longForm) std::replace(result.begin(), result.end(), '/', '\\');
  // "C:\", "\" and "\\?\C:\" keep theirs: without it, "C:" is the drive's
  // current folder.
  while (result.size() > 1 && isPathSeparator(result.back()) &&
         !isPathSeparator(result[result.size() - 2]) && result[result.size() - 2] != ':') {
    result.pop_back();
  }
  if (!longForm) {
    const std::size_t nameStart = result.find_last_of("\\/:") + 1;  // 0 where none
    std::size_t end = result.size();
    while (end > nameStart && (result[end - 1] == '.' || result[end - 1] == ' ')) --end;
    // "." and ".." are folders of their own, not names with dots to drop.
    const std::string_view name(result.data() + nameStart, result.size() - nameStart);
    if (end > nameStart && name != "." && name != "..") result.resize(end);
  }
  return result;
}

const char kPathSeparator = '\\';

bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

const bool kPathsHaveDrives = true;

std::uint64_t currentProcessId() { return GetCurrentProcessId(); }

std::vector<ProgramHolding> programsHolding(const std::string& path) {
  std::vector<ProgramHolding> found;
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (RmStartSession(&session, 0, key) != ERROR_SUCCESS) return found;
  // The Restart Manager takes paths as users write them, not the long
  // form.
  std::wstring name = widePath(path);
  if (name.starts_with(L"\\\\?\\UNC\\")) {
    name = L"\\\\" + name.substr(8);
  } else if (name.starts_with(L"\\\\?\\")) {
    name = name.substr(4);
  }
  LPCWSTR files[] = {name.c_str()};
  if (RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    UINT needed = 0;
    UINT count = 0;
    DWORD reasons = 0;
    std::vector<RM_PROCESS_INFO> info;
    DWORD result = RmGetList(session, &needed, &count, nullptr, &reasons);
    if (result == ERROR_MORE_DATA) {
      info.resize(needed);
      count = needed;
      result = RmGetList(session, &needed, &count, info.data(), &reasons);
    }
    if (result == ERROR_SUCCESS) {
      for (UINT i = 0; i < count && i < info.size(); ++i) {
        found.push_back({info[i].Process.dwProcessId, narrow(info[i].strAppName)});
      }
    }
  }
  RmEndSession(session);
  return found;
}

std::optional<bool> runsThisProgram(std::uint64_t pid) {
  const auto fileNameOf = [](const std::wstring& path) {
    std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    for (wchar_t& c : name) c = static_cast<wchar_t>(towlower(c));
    return name;
  };
  std::wstring own(32768, L'\0');
  const DWORD ownLength = GetModuleFileNameW(nullptr, own.data(), 32768);
  if (ownLength == 0 || ownLength >= 32768) return std::nullopt;
  own.resize(ownLength);
  if (pid == 0 || pid > 0xFFFFFFFFULL) return false;
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) {
    // No such process; any other refusal (another account's) tells nothing.
    return GetLastError() == ERROR_INVALID_PARAMETER ? std::optional<bool>(false) : std::nullopt;
  }
  DWORD exitCode = 0;
  std::wstring theirs(32768, L'\0');
  DWORD length = 32768;
  const bool running = GetExitCodeProcess(process, &exitCode) && exitCode == STILL_ACTIVE;
  const bool named = QueryFullProcessImageNameW(process, 0, theirs.data(), &length);
  CloseHandle(process);
  if (!running) return false;
  if (!named) return std::nullopt;
  theirs.resize(length);
  return fileNameOf(theirs) == fileNameOf(own);
}

std::tm utcTime(std::time_t seconds) {
  std::tm utc{};
  gmtime_s(&utc, &seconds);
  return utc;
}

std::string hostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name / sizeof name[0];
  if (!GetComputerNameW(name, &size)) return {};
  return narrow(std::wstring_view(name, size));
}

std::error_code availableSpace(const std::string& directory, std::uint64_t& bytes) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(widePath(directory).c_str(), &available, nullptr, nullptr))
    return lastError();
  bytes = available.QuadPart;
  return {};
}

std::string spaceLacking(const std::string&, std::error_code error) {
  // ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers do not name.
  constexpr int kDiskQuotaExceeded = 1295;
  if (error == std::errc::no_space_on_device) return "its disk is full";
  if (error.category() != std::generic_category() && error.value() == kDiskQuotaExceeded) {
    return "this account's disk quota there is used up";
  }
  return {};
}

// Windows' own file systems and its network shares carry locks to every
// client.
std::string locksStayOnThisHost(const std::string&) { return {}; }

bool volumeUnreachable(std::error_code error) {
  if (error.category() == std::generic_category()) {
    return error == std::errc::not_connected || error == std::errc::host_unreachable ||
           error == std::errc::network_unreachable || error == std::errc::network_down ||
           error == std::errc::timed_out || error == std::errc::connection_reset ||
           error == std::errc::connection_aborted;
  }
  switch (error.value()) {
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_BAD_NETPATH:
    case ERROR_NETWORK_UNREACHABLE:
    case ERROR_HOST_UNREACHABLE:
    case ERROR_SEM_TIMEOUT:
      return true;
    default:
      return false;
  }
}

// Not looked for: Windows names a file's links by volume, which the mover
// would have to map back to the folders it was given.
std::optional<std::vector<std::string>> namesIn(const std::string&, const FileInfo&) {
  return std::nullopt;
}

// NTFS and ReFS give a file one ID under all its names. (A share that
// numbers files by name is not told apart here: not tried under Windows.)
bool numbersFilesByName(const std::string&) { return false; }

// NTFS and ReFS show the owner and access list they keep; a network share
// that shows others is refused by checkOwnDirectory as before.
std::string ownershipMisshown(const std::string&) { return {}; }

void logTrail(const std::string&, const std::vector<std::pair<std::string, std::string>>&) {}

bool standardErrorIsJournal() { return false; }

std::error_code listDirectory(const std::string& directory,
                              const std::function<void(std::string_view, EntryType)>& visit) {
  const bool hasSeparator =
      !directory.empty() && (directory.back() == '\\' || directory.back() == '/');
  const std::wstring pattern = widePath(directory + (hasSeparator ? "*" : "\\*"));
  // The basic information only (no short 8.3 names to look up), fetched in
  // large batches: what a spool of many thousand files costs to list.
  WIN32_FIND_DATAW entry{};
  const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND ? std::error_code{} : windowsError(code);
  }
  std::error_code error;
  // One buffer for every name, so that a large listing allocates nothing
  // per entry.
  std::string utf8;
  try {
    do {
      const std::wstring_view wideName(entry.cFileName);
      if (wideName == L"." || wideName == L"..") continue;
      narrowInto(wideName, utf8);
      EntryType type = EntryType::regular;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        type = EntryType::symlink;
      } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        type = EntryType::directory;
      }
      visit(utf8, type);
    } while (FindNextFileW(search, &entry));
    const DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) error = windowsError(code);
  } catch (...) {
    FindClose(search);
    throw;
  }
  FindClose(search);
  return error;
}

bool hasEntryNamed(const std::string& directory, const std::string& name) {
  // The search reports the entry under the name it has on disk.
  WIN32_FIND_DATAW entry{};
  const HANDLE search = FindFirstFileW(widePath(pathIn(directory, name)).c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return narrow(entry.cFileName) == name;
}

bool isShortNameOfAnother(const std::string& directory, const std::string& name) {
  WIN32_FIND_DATAW entry{};
  const HANDLE search = FindFirstFileW(widePath(pathIn(directory, name)).c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  const std::wstring asked = wide(name);
  return !sameNameIgnoringCase(entry.cFileName, asked) &&
         sameNameIgnoringCase(entry.cAlternateFileName, asked);
}

}  // namespace spoolpacer::platform
