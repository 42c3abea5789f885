// Text as the Windows API takes it, for the Windows files of the platform
// layer: UTF-8 inside the program, UTF-16 at every wide ("W") call.
#ifndef SPOOLPACER_PLATFORM_WINDOWS_TEXT_H_
#define SPOOLPACER_PLATFORM_WINDOWS_TEXT_H_

#include <string>
#include <string_view>

namespace spoolpacer::platform {

// `text`, UTF-8, as UTF-16; a byte that is not UTF-8 becomes U+FFFD.
std::wstring wide(std::string_view text);
// UTF-16 back to UTF-8, into `result`, whose storage is reused.
void narrowInto(std::wstring_view text, std::string& result);
std::string narrow(std::wstring_view text);

// (windows_text.cc also makes the console show the program's UTF-8 lines as
// Unicode text, whatever its code page, from the start of the process.)

}  // namespace spoolpacer::platform

#endif  // SPOOLPACER_PLATFORM_WINDOWS_TEXT_H_
