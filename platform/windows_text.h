// Text as the Windows API takes it, for the Windows files of the platform
// layer: UTF-8 inside the program, UTF-16 at every wide ("W") call.
#ifndef SPOOLPACER_PLATFORM_WINDOWS_TEXT_H_
#define SPOOLPACER_PLATFORM_WINDOWS_TEXT_H_

#include <string>
#include <string_view>

namespace spoolpacer::platform {

// `text`, UTF-8, as UTF-16; a byte that is not UTF-8 becomes U+FFFD.
std::wstring wide(std::string_view text);

}  // namespace spoolpacer::platform

#endif  // SPOOLPACER_PLATFORM_WINDOWS_TEXT_H_
