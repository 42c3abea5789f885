// The per-platform half of the platform layer: one implementation file for
// each supported operating system defines these, and CMake picks the file.
// platform.cc forwards to them unless a test override is installed.
#ifndef SPOOLPACER_PLATFORM_NATIVE_H_
#define SPOOLPACER_PLATFORM_NATIVE_H_

#include <cstdint>

#include "platform/file_system.h"
#include "platform/platform.h"

namespace spoolpacer::platform::native {

void sleepSeconds(int seconds);
void sleepMillis(std::int32_t millis);
std::uint64_t systemFileTime();
bool hardLinksNeedAccess();
FileSystem& fileSystem();
void logEvent(LogLevel level, const std::string& text);

}  // namespace spoolpacer::platform::native

#endif  // SPOOLPACER_PLATFORM_NATIVE_H_
