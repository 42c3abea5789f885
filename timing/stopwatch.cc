#include "timing/stopwatch.h"

#include "timing/clock.h"

namespace spoolpacer {

Stopwatch::Stopwatch() : Stopwatch(nowMillis()) {}

Stopwatch::Stopwatch(std::uint64_t time) : running(true), startTime(time), stopTime(time) {}

void Stopwatch::restart() { restart(nowMillis()); }

void Stopwatch::restart(std::uint64_t time) { *this = Stopwatch(time); }

void Stopwatch::reset() {
  restart();
  running = false;
}

void Stopwatch::stop() {
  running = false;
  stopTime = nowMillis();
}

std::uint64_t Stopwatch::elapsed() const {
  // Unsigned subtraction on purpose: a clock set back shows up as a huge
  // elapsed time rather than being hidden by clamping.
  return (running ? nowMillis() : stopTime) - startTime;
}

double Stopwatch::elapsedSeconds() const { return static_cast<double>(elapsed()) / 1000.0; }

CountdownTimer::CountdownTimer(std::uint64_t value) : duration(value) {}

std::uint64_t CountdownTimer::remaining() const {
  const std::uint64_t e = elapsed();
  return e < duration ? duration - e : 0;
}

bool CountdownTimer::expired() const { return elapsed() >= duration; }

}  // namespace spoolpacer
