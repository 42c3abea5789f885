#include "app/driver.h"

int main(int argc, char** argv) {
  return spoolpacer::runProgram(argc, argv, spoolpacer::kCyclePauseSeconds);
}
