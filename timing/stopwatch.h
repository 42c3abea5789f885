// Stopwatch and CountdownTimer: wall-clock measurements in milliseconds.
//
// Both read nowMillis(), so they follow the system clock: if it is set back
// before a measurement's start, elapsed() wraps to a value near 2^64 (and a
// countdown reports itself expired). No operation allocates; each query of a
// running measurement reads the clock exactly once. Not thread-safe.
#ifndef SPOOLPACER_TIMING_STOPWATCH_H_
#define SPOOLPACER_TIMING_STOPWATCH_H_

#include <cstdint>

namespace spoolpacer {

class Stopwatch {
 public:
  // Running, from the present.
  Stopwatch();
  // Running, from the given clock time (milliseconds since 1970 UTC).
  explicit Stopwatch(std::uint64_t startTime);

  // A new measurement, running, from the present or the given time; the old
  // one is discarded.
  void restart();
  void restart(std::uint64_t time);
  // Stopped, with elapsed() 0.
  void reset();
  // Freezes elapsed() at the present; a second stop moves the stop time to
  // the present again.
  void stop();

  bool isRunning() const { return running; }
  std::uint64_t getStartTime() const { return startTime; }
  // Equal to getStartTime() from every construction, restart or reset until
  // the next stop().
  std::uint64_t getStopTime() const { return stopTime; }

  // Milliseconds from the start to the present when running, to the stop
  // time otherwise; modulo 2^64, never clamped.
  std::uint64_t elapsed() const;
  // elapsed() in seconds, over its whole unsigned range.
  double elapsedSeconds() const;

 private:
  bool running;
  std::uint64_t startTime;
  std::uint64_t stopTime;
};

class CountdownTimer {
 public:
  // Starts counting `duration` milliseconds down from the present.
  explicit CountdownTimer(std::uint64_t duration);

  // Applies to the time already elapsed: a duration shorter than it makes
  // the countdown expired at once.
  void setDuration(std::uint64_t value) { duration = value; }
  std::uint64_t getDuration() const { return duration; }
  // Counts again from the present, with the same duration.
  void restart() { stopwatch.restart(); }

  std::uint64_t elapsed() const { return stopwatch.elapsed(); }
  // The duration less the time elapsed, or 0 once that is not positive.
  std::uint64_t remaining() const;
  // True from the moment the time elapsed equals the duration.
  bool expired() const;

 private:
  Stopwatch stopwatch;
  std::uint64_t duration;
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_TIMING_STOPWATCH_H_
