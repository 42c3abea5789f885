/*
 * Range-checks intervals before they are stored, so sleeping need only rule out the unset state.
 */
#include "timing/sleeper.h"

#include "platform/platform.h"

namespace spoolpacer {

namespace {

std::int32_t validated(std::int32_t interval) {
  if (!Sleeper::isValidInterval(interval)) throw Sleeper::BadSleeperValue{};
  return interval;
}

}  // namespace

Sleeper::Sleeper(std::int32_t interval) : interval(validated(interval)) {}

void Sleeper::set(std::int32_t value) { interval = validated(value); }

void Sleeper::sleep() const {
  // Zero stems from default construction or clear(); validated() rejects it.
  if (interval <= 0) throw BadSleeperValue{};
  platform::sleepMillis(interval);
}

void Sleeper::setAndSleep(std::int32_t value) {
  set(value);
  // This check cannot fail here, as set() stored at least 1.
  sleep();
}

}  // namespace spoolpacer
