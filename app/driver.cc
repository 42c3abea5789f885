#include "app/driver.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/options.h"
#include "app/service.h"
#include "platform/platform.h"
#include "spool/console_text.h"
#include "spool/holder_watch.h"
#include "spool/queue_report.h"
#include "spool/spool_errors.h"
#include "spool/spool_mover.h"
#include "spool/warning_log.h"

namespace spoolpacer {

// The handler may only touch lock-free atomics.
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> keepRunning{true};

void onInterrupt(int) {
  static constexpr std::string_view kNotice =
      "SIGINT Received. Be patient. Shutting down at the end of this cycle.\n";
  platform::writeStandardOutputFromSignal(kNotice.data(), kNotice.size());
  keepRunning.store(false);
}

namespace {

// Writes an error that ends the run: its text escaped, since it may carry
// names that outsiders chose, so that it stays one line that cannot pose as
// another; a command-line hint, the program's own text, on a line of its
// own. The mover's errors go to the system's log too.
void reportError(const std::exception& error, bool toLog) {
  const auto* commandLine = dynamic_cast<const CommandLineError*>(&error);
  const std::string hint =
      commandLine != nullptr && !commandLine->hint().empty() ? "\n" + commandLine->hint() : "";
  std::cerr << (platform::standardErrorIsJournal() ? "<3>" : "") << printable(error.what()) << hint;
  if (toLog) platform::logEvent(platform::LogLevel::error, printable(error.what()) + hint);
}

// How often a mover standing by looks whether the input is free.
constexpr int kStandbySeconds = 5;

std::string standbyText(const InputInUse& busy, const std::string& input) {
  const std::string again = "; looking again every " + std::to_string(kStandbySeconds) +
                            " seconds, and taking over once it is free";
  if (busy.takenOver() && !busy.seen().empty()) {
    return "Standing by: input directory " + input + " may no longer be this spoolpacer's (" +
           busy.seen() + "); what this one had taken is left for whoever holds it to finish" +
           again;
  }
  if (busy.takenOver()) {
    return "Standing by: another spoolpacer took over input directory " + input +
           " (the file system gave this one's lock away, as a cluster does to a host it lost "
           "touch with); what this one had taken is left for it to finish" +
           again;
  }
  return "Standing by: input directory " + input +
         " is in use by another spoolpacer, on this host or another" + again;
}

// A line for the operator, once per change: the console, and so the
// journal, and the system's log.
void say(const std::string& text) {
  std::cout << text << std::endl;
  platform::logEvent(platform::LogLevel::information, text);
}

int runQueueReport(int argc, const char* const argv[]) {
  const std::string_view mode = argv[1];
  if (mode != "--queue" && mode != "--queue=json") {
    std::cerr << printable("Unrecognized Parameter: " + std::string(mode));
    return 2;
  }
  // The mover's own command line after it, read with the mover's own rules.
  std::vector<const char*> rest = {argv[0]};
  rest.insert(rest.end(), argv + 2, argv + argc);
  try {
    const Options options(static_cast<int>(rest.size()), rest.data());
    const ReportFormat format = mode == "--queue" ? ReportFormat::text : ReportFormat::json;
    return reportQueue(options, format, std::cout) ? 1 : 0;
  } catch (const std::exception& error) {
    std::cout.flush();
    reportError(error, false);
    return 2;
  }
}

}  // namespace

int runProgram(int argc, const char* const argv[], int pauseSeconds) {
  if (argc >= 2 && std::string_view(argv[1]).starts_with("--queue")) {
    return runQueueReport(argc, argv);
  }
  // Exactly these two command lines; any other line with them is read as
  // before (and rejected as an unrecognised parameter).
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "spoolpacer " << SPOOLPACER_VERSION << std::endl;
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    Options::printUsage();
    return 0;
  }
  if (!platform::installInterruptHandler(onInterrupt)) {
    std::cout << "Could Not Set Break Handler Handler!" << std::endl;
    return 1;
  }
  try {
    const Options options(argc, argv);
    Service service;
    bool ready = false;
    bool started = false;
    bool standing = false;
    HolderWatch holderWatch;
    const auto started0 = std::chrono::steady_clock::now();
    const auto steadyMillis = [&started0] {
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started0)
                                            .count());
    };
    // The flag is looked at only here: an interrupt lets the cycle in
    // progress and its pause run out, so no move is ever cut short.
    while (keepRunning.load() && !platform::stopRequested()) {
      try {
        // A new mover each time the input is taken: nothing of one that
        // lost it (its queue, its keepings) is trusted by the next.
        SpoolMover mover(options);
        mover.setProgress([&service] { service.alive(); });
        // A service manager's stop is met right after the message in hand.
        mover.setStopCheck(platform::stopRequested);
        while (keepRunning.load() && !platform::stopRequested()) {
          mover.scan();
          if (standing) {
            // Out of reach (a volume gone away), nothing is taken over yet.
            if (!mover.holdsInput()) {
              service.pause(kStandbySeconds);
              continue;
            }
            standing = false;
            say(printable("Taking over: input directory " + options.inputDirectory + " is free"));
          }
          if (!std::exchange(ready, true)) service.ready();
          if (!std::exchange(started, true)) {
            platform::logEvent(platform::LogLevel::information,
                               printable("Started: moving messages from " + options.inputDirectory +
                                         " to " + options.outputDirectory));
          }
          mover.processQueue();
          service.status(mover.getStatusLine());
          // A service on a shared volume whose lock the file system gave
          // away while its host was cut off learns of the takeover within
          // seconds of coming back, not at its next cycle.
          service.pause(
              pauseSeconds,
              [&mover] {
                try {
                  mover.confirmInput();
                } catch (const std::system_error&) {
                  // Out of reach for now: the next scan says so, once.
                }
              },
              kStandbySeconds);
        }
      } catch (const InputInUse& busy) {
        // The same service on every host of a cluster, or twice on one:
        // all but one stand by. A console run ends, as it always has.
        if (!platform::serviceManagerListens()) {
          if (!busy.takenOver()) {
            const std::string what =
                holderNotAMover(options.inputDirectory, busy.lock(), busy.holder());
            if (!what.empty()) writeWarning(what);
          }
          throw;
        }
        if (!std::exchange(standing, true)) {
          const std::string text = printable(standbyText(busy, options.inputDirectory));
          say(text);
          if (!std::exchange(ready, true)) service.ready();
          service.status(text);
        }
        if (!busy.takenOver()) {
          const std::string what =
              holderWatch.look(options.inputDirectory, busy.lock(), busy.holder(), steadyMillis());
          if (!what.empty()) writeWarning(what);
        }
        service.pause(kStandbySeconds);
      }
    }
    platform::logEvent(platform::LogLevel::information, "Stopped in order");
    std::cout << "Shutting down...";
    return 0;
  } catch (const std::exception& error) {
    reportError(error, true);
    return 1;
  }
}

int runMain(int argc, char** argv) {
  const std::vector<std::string> arguments = platform::commandLineArguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  pointers.push_back(nullptr);
  return platform::runUnderServiceManager([&pointers, &arguments] {
    return runProgram(static_cast<int>(arguments.size()), pointers.data(), kCyclePauseSeconds);
  });
}

}  // namespace spoolpacer
