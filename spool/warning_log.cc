#include "spool/warning_log.h"

#include <iostream>

#include "platform/platform.h"
#include "spool/console_text.h"
#include "timing/clock.h"

namespace spoolpacer {

bool WarningLog::warn(const std::string& text) {
  const std::uint64_t now = nowMillis();
  const auto found = lastWritten.find(text);
  // A clock set back makes the difference wrap to a huge value: the warning
  // is then written again rather than held back for years.
  if (found != lastWritten.end() && now - found->second < kRepeatMillis) return false;
  lastWritten[text] = now;
  writeWarning(text);
  return true;
}

void WarningLog::forgetOld() {
  const std::uint64_t now = nowMillis();
  std::erase_if(lastWritten,
                [now](const auto& entry) { return now - entry.second >= kRepeatMillis; });
}

void writeWarning(const std::string& text) {
  // The journal files a line by its "<4>" prefix under warning priority;
  // anywhere else the prefix would only be noise.
  std::cerr << (platform::standardErrorIsJournal() ? "<4>" : "") << "Warning: " << printable(text)
            << std::endl;
  platform::logEvent(platform::LogLevel::warning, printable(text));
}

}  // namespace spoolpacer
