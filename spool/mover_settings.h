// MoverSettings: what a mover is told to do. Where it comes from (a command
// line, a test) is its caller's business.
#ifndef SPOOLPACER_SPOOL_MOVER_SETTINGS_H_
#define SPOOLPACER_SPOOL_MOVER_SETTINGS_H_

#include <cstdint>
#include <string>

namespace spoolpacer {

struct MoverSettings {
  static constexpr std::int32_t kDefaultDelay = 30;

  std::string inputDirectory;          // as given
  std::string outputDirectory;         // as given
  std::int32_t delay = kDefaultDelay;  // whole minutes a message rests
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_MOVER_SETTINGS_H_
