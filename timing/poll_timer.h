// PollTimer: the pause of a polling loop, growing while nothing happens.
//
// Each wait() sleeps one interval. From a reset the intervals are minimum
// times 1, 2, 3, 5, 8, ... (each the sum of the two before it) while that
// stays below the maximum; the first sum that reaches or passes the maximum
// gives the maximum, and so does every wait after it until the growth is
// restarted by reset() or a setter. With minimum 100 and maximum 1000:
// 100, 200, 300, 500, 800, 1000, 1000, ...
//
// All values are milliseconds; both bounds lie in [1, 2,000,000,000] with
// minimum <= maximum. No operation allocates. Not thread-safe.
#ifndef SPOOLPACER_TIMING_POLL_TIMER_H_
#define SPOOLPACER_TIMING_POLL_TIMER_H_

#include <cstdint>

#include "timing/sleeper.h"

namespace spoolpacer {

class PollTimer {
 public:
  // Thrown, before anything changes, for a bound outside
  // [Sleeper::kMinInterval, Sleeper::kMaxInterval]. Not a std::exception.
  struct BadPollTimerValue {};

  // setMinimum(minimum), then setMaximum(maximum): a maximum below the
  // minimum becomes the minimum. Throws BadPollTimerValue.
  PollTimer(std::int32_t minimum, std::int32_t maximum);

  // Sets the minimum, raising the maximum to it when lower, and restarts the
  // growth. Returns the new minimum. Throws BadPollTimerValue.
  std::int32_t setMinimum(std::int32_t value);
  // Sets the maximum, but never below the minimum, and restarts the growth.
  // Returns the maximum now in force. Throws BadPollTimerValue.
  std::int32_t setMaximum(std::int32_t value);
  // Restarts the growth from the minimum.
  void reset();
  // Works out the next interval, blocks the calling thread for it, and
  // returns it. Never throws: the interval always lies within the bounds.
  std::int32_t wait();

 private:
  Sleeper sleeper;
  std::int32_t minimum = 1;
  std::int32_t maximum = 1;
  bool atMaximum = false;
  std::int32_t currentInterval = 1;   // the last interval the growth produced
  std::int32_t previousInterval = 0;  // the one before it
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_TIMING_POLL_TIMER_H_
