// Sleeper: sleeps a validated number of milliseconds.
#ifndef SPOOLPACER_TIMING_SLEEPER_H_
#define SPOOLPACER_TIMING_SLEEPER_H_

#include <cstdint>

namespace spoolpacer {

class Sleeper {
 public:
  // Thrown for an interval outside [kMinInterval, kMaxInterval], and by
  // sleep() when no interval is set. Deliberately not a std::exception: it
  // signals a programming error, not a condition the driver should report.
  struct BadSleeperValue {};

  static constexpr std::int32_t kMinInterval = 1;
  static constexpr std::int32_t kMaxInterval = 2'000'000'000;
  static constexpr bool isValidInterval(std::int32_t value) {
    return value >= kMinInterval && value <= kMaxInterval;
  }

  // No interval set (0); sleep() throws until one is.
  Sleeper() = default;
  // Validates, then stores. Throws BadSleeperValue.
  explicit Sleeper(std::int32_t interval);

  // Validates, then stores; on failure the previous interval stays.
  void set(std::int32_t interval);
  std::int32_t getInterval() const { return interval; }
  // Back to no interval.
  void clear() { interval = 0; }
  // Blocks the calling thread for the stored interval in milliseconds.
  // Throws BadSleeperValue, without sleeping, when no interval is set.
  void sleep() const;
  // set(interval), then sleep().
  void setAndSleep(std::int32_t interval);

 private:
  std::int32_t interval = 0;  // milliseconds; 0 = none set
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_TIMING_SLEEPER_H_
