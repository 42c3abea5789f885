// Moves one message pair and exits, so that an outside tool can measure the
// process's peak memory.
//   spoolpacer_move_one <header-role file> <output directory>
#include <exception>
#include <iostream>

#include "spool/spool_message.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: spoolpacer_move_one <header-role file> <output directory>\n";
    return 2;
  }
  try {
    spoolpacer::SpoolMessage(argv[1]).moveTo(argv[2]);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
