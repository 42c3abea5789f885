#include "timing/poll_timer.h"

namespace spoolpacer {

namespace {

std::int32_t checkedBound(std::int32_t value) {
  if (!Sleeper::isValidInterval(value)) throw PollTimer::BadPollTimerValue{};
  return value;
}

}  // namespace

PollTimer::PollTimer(std::int32_t minimumValue, std::int32_t maximumValue) {
  setMinimum(minimumValue);
  setMaximum(maximumValue);
}

std::int32_t PollTimer::setMinimum(std::int32_t value) {
  minimum = checkedBound(value);
  if (minimum > maximum) maximum = minimum;
  reset();
  return minimum;
}

std::int32_t PollTimer::setMaximum(std::int32_t value) {
  maximum = checkedBound(value) < minimum ? minimum : value;
  reset();
  return maximum;
}

void PollTimer::reset() {
  currentInterval = minimum;
  previousInterval = 0;
  atMaximum = false;
}

std::int32_t PollTimer::wait() {
  std::int32_t interval = maximum;
  if (!atMaximum) {
    // Two intervals near the top of the range add up past 2^31; the sum is
    // formed in 64 bits so that it compares correctly instead of wrapping.
    const std::int64_t sum = std::int64_t{currentInterval} + previousInterval;
    if (sum < maximum) {
      previousInterval = currentInterval;
      currentInterval = static_cast<std::int32_t>(sum);
      interval = currentInterval;
    } else {
      atMaximum = true;
    }
  }
  sleeper.setAndSleep(interval);
  return interval;
}

}  // namespace spoolpacer
