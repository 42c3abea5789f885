#include "app/driver.h"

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
#include "spool/spool_mover.h"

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

int runProgram(int argc, const char* const argv[], int pauseSeconds) {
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
    SpoolMover mover(options);
    Service service;
    mover.setProgress([&service] { service.alive(); });
    // A service manager's stop is met right after the message in hand.
    mover.setStopCheck(platform::stopRequested);
    bool first = true;
    // The flag is looked at only here: an interrupt lets the cycle in
    // progress and its pause run out, so no move is ever cut short.
    while (keepRunning.load() && !platform::stopRequested()) {
      mover.scan();
      if (std::exchange(first, false)) {
        service.ready();
        platform::logEvent(platform::LogLevel::information,
                           printable("Started: moving messages from " + options.inputDirectory +
                                     " to " + options.outputDirectory));
      }
      mover.processQueue();
      service.status(mover.getStatusLine());
      service.pause(pauseSeconds);
    }
    platform::logEvent(platform::LogLevel::information, "Stopped in order");
    std::cout << "Shutting down...";
    return 0;
  } catch (const std::exception& error) {
    // The text may carry names that outsiders chose; escaped, it stays one
    // line that cannot pose as another. A hint is the program's own text,
    // on a line of its own.
    const auto* commandLine = dynamic_cast<const CommandLineError*>(&error);
    const std::string hint =
        commandLine != nullptr && !commandLine->hint().empty() ? "\n" + commandLine->hint() : "";
    std::cerr << (platform::standardErrorIsJournal() ? "<3>" : "") << printable(error.what())
              << hint;
    platform::logEvent(platform::LogLevel::error, printable(error.what()) + hint);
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
