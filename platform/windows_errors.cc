/*
 * Turns Windows error numbers into std::error_code values that portable callers can test.
 * windowsError() gives numbers with a close errno equivalent the generic category, whose text
 * comes from the standard library. The rest keep their number under WindowsCategory, whose
 * message() looks the text up only when asked. lastError() feeds windowsError() the calling
 * thread's last error.
 */
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/windows_internal.h"

namespace spoolpacer::platform {

namespace {

class WindowsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int value) const override {
    // Two reasons an operator meets daily, in words that say what to do.
    if (value == ERROR_FILE_READ_ONLY) return "File is read-only";
    if (value == ERROR_SHARING_VIOLATION) return "File is in use by another program";
    wchar_t text[512] = {};
    // No arguments are passed, so inserts such as %1 must stay as they are instead of being filled
    // in.
    const DWORD size =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(value), 0, text, sizeof text / sizeof text[0], nullptr);
    std::string message = narrow(std::wstring_view(text, size));
    // One console line: no line end, and no full stop before whatever follows.
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
      message.pop_back();
    }
    // When the system has no text for the value, size is 0 and the number itself is reported.
    return message.empty() ? "Windows error " + std::to_string(value) : message;
  }
};

}  // namespace

std::error_code windowsError(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_FILENAME_EXCED_RANGE:
      return std::make_error_code(std::errc::filename_too_long);
    case ERROR_WRITE_PROTECT:
      return std::make_error_code(std::errc::read_only_file_system);
    case ERROR_NOT_SAME_DEVICE:
      return std::make_error_code(std::errc::cross_device_link);
    case ERROR_DIR_NOT_EMPTY:
      return std::make_error_code(std::errc::directory_not_empty);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_FILE_READ_ONLY:
      break;  // said in Windows' own category: another program has it open
  }
  // One object for the whole process: error codes compare categories by address, so a second
  // instance would make equal codes differ. Code 0 also ends here and still tests as no error.
  static const WindowsCategory category;
  return {static_cast<int>(code), category};
}

// Call it straight after the failing call, because another API call in between may overwrite the
// thread's value.
std::error_code lastError() { return windowsError(GetLastError()); }

}  // namespace spoolpacer::platform
