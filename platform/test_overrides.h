// Seams for tests: redirect the sleeps, the clock and the file system.
//
// Pacing, pauses and timers are only testable when nobody has to wait for
// them and the clock can be set. While an override is installed, the matching
// platform call goes to it instead of the operating system; installing an
// empty function restores the real service. Overrides are process-wide and
// not synchronised: install them before the code under test runs.
#ifndef SPOOLPACER_PLATFORM_TEST_OVERRIDES_H_
#define SPOOLPACER_PLATFORM_TEST_OVERRIDES_H_

#include <cstdint>
#include <functional>

#include "platform/file_system.h"
#include "platform/platform.h"

namespace spoolpacer::platform {

void overrideSleepSeconds(std::function<void(int)> sleeper);
void overrideSleepMillis(std::function<void(std::int32_t)> sleeper);
void overrideSystemFileTime(std::function<std::uint64_t()> clock);
// Answers hardLinksNeedAccess in place of the system.
void overrideHardLinksNeedAccess(std::function<bool()> answer);
// Receives what logEvent records, in place of the system's log.
void overrideLogEvent(std::function<void(LogLevel, const std::string&)> log);
// Puts `files` in place of the native file system; nullptr restores it.
// The caller keeps `files` alive while it is installed.
void overrideFileSystem(FileSystem* files);

}  // namespace spoolpacer::platform

#endif  // SPOOLPACER_PLATFORM_TEST_OVERRIDES_H_
