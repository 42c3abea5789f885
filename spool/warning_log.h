// WarningLog: the warnings of the cycle, each one line on standard error,
// repeated at most once an hour.
//
// A message that cannot move is looked at again every minute; writing the
// same warning each time would bury everything else an operator needs to
// see, yet a problem that lasts must not fall silent for good either.
#ifndef SPOOLPACER_SPOOL_WARNING_LOG_H_
#define SPOOLPACER_SPOOL_WARNING_LOG_H_

#include <cstdint>
#include <string>
#include <unordered_map>

namespace spoolpacer {

class WarningLog {
 public:
  static constexpr std::uint64_t kRepeatMillis = 60 * 60 * 1000;

  // Writes "Warning: " and `text` (control characters escaped) and a
  // newline to standard error, unless the same text was written less than
  // an hour ago. Whether it wrote it: what goes with the warning (an entry
  // of the trail) is as rare as it is.
  bool warn(const std::string& text);

  // Forgets what was last written an hour ago or longer, so that the log
  // stays as small as the set of lasting problems.
  void forgetOld();

 private:
  std::unordered_map<std::string, std::uint64_t> lastWritten;  // text -> clock millis
};

// Writes one warning line at once, whatever was written before.
void writeWarning(const std::string& text);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_WARNING_LOG_H_
