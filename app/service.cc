#include "app/service.h"

#include <algorithm>
#include <chrono>

#include "app/driver.h"
#include "platform/platform.h"

namespace spoolpacer {

namespace {

std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long a slice of the pause may be under a service manager: short
// enough that "stopping" follows an interrupt within a second.
constexpr std::int64_t kSliceMillis = 1000;

}  // namespace

Service::Service()
    : pingEveryMillis(platform::watchdogTimeoutMillis() / 2),
      lastPingMillis(steadyMillis()),
      listening(platform::serviceManagerListens()) {}

void Service::ready() {
  if (!listening) return;
  platform::notifyServiceManager("READY=1");
}

void Service::status(const std::string& line) {
  if (!listening) return;
  platform::notifyServiceManager("STATUS=" + line);
}

void Service::alive() {
  if (!listening) return;
  if ((!keepRunning.load() || platform::stopRequested()) && !stoppingSent) {
    platform::notifyServiceManager("STOPPING=1");
    stoppingSent = true;
  }
  if (pingEveryMillis > 0) {
    const std::int64_t now = steadyMillis();
    if (now - lastPingMillis >= pingEveryMillis) {
      platform::notifyServiceManager("WATCHDOG=1");
      lastPingMillis = now;
    }
  }
}

void Service::pause(int seconds, const std::function<void()>& meanwhile, int everySeconds) {
  if (!listening) {
    // In slices where something is to be done meanwhile (the holder's
    // rewrite of its line), the slices adding up to the whole pause.
    for (int left = seconds; left > 0;) {
      const int slice = meanwhile && everySeconds > 0 ? std::min(left, everySeconds) : left;
      platform::sleepSeconds(slice);
      left -= slice;
      if (meanwhile && everySeconds > 0 && left > 0) meanwhile();
    }
    return;
  }
  // Sliced against one deadline, so the pause as a whole is as long as
  // ever however many slices it takes.
  const std::int64_t slice =
      pingEveryMillis > 0 ? std::min(kSliceMillis, pingEveryMillis) : kSliceMillis;
  const std::int64_t deadline = steadyMillis() + std::int64_t{seconds} * 1000;
  std::int64_t nextCall = steadyMillis() + std::int64_t{everySeconds} * 1000;
  for (std::int64_t now = steadyMillis(); now < deadline; now = steadyMillis()) {
    alive();
    if (platform::stopRequested()) return;  // no new cycle is coming
    if (meanwhile && everySeconds > 0 && now >= nextCall) {
      meanwhile();
      nextCall = now + std::int64_t{everySeconds} * 1000;
    }
    platform::sleepMillis(static_cast<std::int32_t>(std::min(slice, deadline - now)));
  }
  alive();
}

}  // namespace spoolpacer
