// Service: what the program tells the service manager that runs it (systemd
// with Type=notify): ready once the first cycle has started, the last status
// line, stopping once an interrupt has arrived, and that it is alive, often
// enough for the watchdog to restart only a program that is really stuck.
// Outside a service manager every call does nothing.
#ifndef SPOOLPACER_APP_SERVICE_H_
#define SPOOLPACER_APP_SERVICE_H_

#include <cstdint>
#include <functional>
#include <string>

namespace spoolpacer {

class Service {
 public:
  // Reads what the service manager asks for (the watchdog's timeout).
  Service();

  // The first cycle has started: its checks passed and the input is ours.
  void ready();
  // The status line just written.
  void status(const std::string& line);
  // Called often from everywhere the program may spend time: pings the
  // watchdog when half its timeout has passed, and says "stopping" once,
  // as soon as an interrupt has been seen.
  void alive();

  // Sleeps `seconds` whole seconds without shortening for an interrupt,
  // keeping alive meanwhile, and calling `meanwhile` (which may throw to
  // end the pause) every `everySeconds`. Without a service manager this is
  // exactly one plain sleep.
  void pause(int seconds, const std::function<void()>& meanwhile = {}, int everySeconds = 0);

 private:
  std::int64_t pingEveryMillis = 0;  // 0: no watchdog
  std::int64_t lastPingMillis = 0;
  bool listening = false;
  bool stoppingSent = false;
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_APP_SERVICE_H_
