// Idle cycles of the mover, for timing against other tools: scan the
// directory, test every queued message's age, write the status line.
// Nothing is old enough, so nothing moves.
//
//   spoolpacer_idle_cycle <input directory> [cycles]
//
// With one cycle (the default) the process does exactly one, as a fresh
// mover does after start-up; time it from outside. With more, it prints the
// mean wall time of the cycles after the first, as a running mover pays them
// every minute.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "spool/spool_mover.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: spoolpacer_idle_cycle <input directory> [cycles]\n";
    return 2;
  }
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 1;
  spoolpacer::MoverSettings options;
  options.inputDirectory = argv[1];
  spoolpacer::SpoolMover mover(options);

  std::ostringstream statusLines;
  std::streambuf* const console = std::cout.rdbuf(statusLines.rdbuf());
  mover.scan();
  mover.processQueue();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < cycles; ++i) {
    mover.scan();
    mover.processQueue();
  }
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  std::cout.rdbuf(console);

  std::cout << statusLines.str().substr(0, statusLines.str().find('\n') + 1);
  if (cycles > 1) std::cout << "mean cycle: " << elapsed.count() / (cycles - 1) << " ms\n";
  return 0;
}
