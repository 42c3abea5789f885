// The program around the cycle: interrupt handling, the command line, the
// cycle loop and the one place where errors that end the run are reported.
#ifndef SPOOLPACER_APP_DRIVER_H_
#define SPOOLPACER_APP_DRIVER_H_

#include <atomic>

namespace spoolpacer {

// The pause after every cycle, in seconds.
inline constexpr int kCyclePauseSeconds = 60;

// True from start-up until an interrupt arrives; read only before a cycle.
extern std::atomic<bool> keepRunning;

// The SIGINT handler: writes the interrupt notice and clears keepRunning.
// Async-signal-safe.
void onInterrupt(int signalNumber);

// Runs the whole program and returns its exit status: 0 after the orderly
// stop that follows an interrupt, 1 after any error (written to standard
// error without prefix or newline) or a failure to install the handler.
// The running program passes kCyclePauseSeconds; tests pass less.
//
// With "--queue" (or "--queue=json") first, it reports the queue instead
// (see reportQueue), given the same i=, o= and d= as the mover, and
// returns 0 when nothing old enough is held back, 1 when something is, and
// 2 when no report could be made.
int runProgram(int argc, const char* const argv[], int pauseSeconds);

// The program as `main` starts it: the arguments as the system holds them
// (see platform::commandLineArguments), then runProgram.
int runMain(int argc, char** argv);

}  // namespace spoolpacer

#endif  // SPOOLPACER_APP_DRIVER_H_
