// The millisecond wall clock of the timing library.
//
// Clock times are unsigned 64-bit counts of whole milliseconds since
// 1970-01-01 00:00 UTC; durations are unsigned 64-bit milliseconds. All
// arithmetic on them is unsigned and wraps modulo 2^64: nothing here checks a
// range or clamps at zero.
#ifndef SPOOLPACER_TIMING_CLOCK_H_
#define SPOOLPACER_TIMING_CLOCK_H_

#include <cstdint>

namespace spoolpacer {

// Milliseconds from 1601-01-01 00:00 UTC (the file-time epoch) to
// 1970-01-01 00:00 UTC: 134,774 days.
inline constexpr std::uint64_t kEpochOffsetMillis = 11'644'473'600'000ULL;

// The present wall-clock time, truncated to whole milliseconds. It follows
// the system clock, so it jumps when the system time is set.
std::uint64_t nowMillis();

// Milliseconds since 1970 to milliseconds since 1601, unchecked (wraps).
constexpr std::uint64_t toFileTimeEpoch(std::uint64_t value) { return value + kEpochOffsetMillis; }

// Milliseconds since 1601 to milliseconds since 1970, unchecked (wraps).
constexpr std::uint64_t fromFileTimeEpoch(std::uint64_t value) {
  return value - kEpochOffsetMillis;
}

}  // namespace spoolpacer

#endif  // SPOOLPACER_TIMING_CLOCK_H_
