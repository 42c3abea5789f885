#include "timing/clock.h"

#include "platform/platform.h"

namespace spoolpacer {

std::uint64_t nowMillis() {
  // The platform counts 100-ns units since 1601; truncate to milliseconds
  // first, so that the result only ticks over on a whole millisecond.
  return fromFileTimeEpoch(platform::systemFileTime() / 10'000);
}

}  // namespace spoolpacer
