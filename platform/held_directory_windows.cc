#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/held_directory.h"
#include "platform/windows_internal.h"
#include "platform/windows_text.h"

namespace spoolpacer::platform {

std::error_code HeldDirectory::hold(const std::string& path, const FileInfo& expected,
                                    bool followLink) {
  release();
  // No delete sharing: while this handle is open, the system refuses to
  // rename or remove the folder, so its name keeps leading to it and every
  // path below it to its entries. Reading and writing stay shared, so no
  // scanner or backup agent looking at the folder is refused.
  const std::wstring wide = widePath(path);
  constexpr DWORD kAccess = FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
  const DWORD kOpen = kOpenAnything | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE opened = CreateFileW(wide.c_str(), kAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, kOpen, nullptr);
  if (opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) {
    // Someone has it open for deleting or renaming right now: held all the
    // same, but then only as far as its name still leads to it, which is
    // checked before every step that counts.
    opened = CreateFileW(wide.c_str(), kAccess, kShareAll, nullptr, OPEN_EXISTING, kOpen, nullptr);
  }
  if (opened == INVALID_HANDLE_VALUE) return lastError();
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FileInfo info;
  std::error_code error;
  if (!GetFileInformationByHandleEx(opened, FileAttributeTagInfo, &tag, sizeof tag) ||
      (!followLink && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    error = std::make_error_code(std::errc::permission_denied);
  } else if (!(error = describeHandle(opened, false, info)) && !info.sameFileAs(expected)) {
    error = make_error_code(FileFault::nameReplaced);
  }
  if (error) {
    CloseHandle(opened);
    return error;
  }
  handle = fileOf(opened);
  heldPath = path;
  return {};
}

void HeldDirectory::release() {
  if (handle == kNoFile) return;
  CloseHandle(handleOf(std::exchange(handle, kNoFile)));
  heldPath.clear();
}

std::string HeldDirectory::whereNow() const {
  if (handle == kNoFile) return {};
  std::wstring name(32768, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(handleOf(handle), name.data(), 32768,
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= 32768) return {};
  std::wstring_view path(name.data(), length);
  // The long form's prefix, which no operator types.
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    return "\\\\" + narrow(path.substr(8));
  }
  if (path.starts_with(L"\\\\?\\")) path.remove_prefix(4);
  return narrow(path);
}

}  // namespace spoolpacer::platform
