#include "app/options.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "platform/platform.h"

namespace spoolpacer {

Options::Options(int argc, const char* const argv[]) {
  try {
    readArguments(argc, argv);
  } catch (const std::runtime_error& error) {
    // How this system split the command line may explain the text.
    std::string hint =
        platform::commandLineHint(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    if (hint.empty()) throw;
    throw CommandLineError(error.what(), std::move(hint));
  }
}

void Options::readArguments(int argc, const char* const argv[]) {
  // The count is checked before any argument is looked at, so a lone valid
  // argument still gets the usage text.
  if (argc < 3 || argc > 5) {
    printUsage();
    throw std::runtime_error("Bad Command Line");
  }
  for (int i = 1; i < argc; ++i) parseArgument(argv[i]);
  // Checked only once every argument has been seen, since either may come
  // last. Without an input there is nothing to move, and an empty output
  // would publish every message into the root directory.
  if (inputDirectory.empty()) {
    printUsage();
    throw std::runtime_error("Missing Parameter: i=<input directory>");
  }
  if (outputDirectory.empty()) {
    printUsage();
    throw std::runtime_error("Missing Parameter: o=<output directory>");
  }
}

void Options::parseArgument(const std::string& argument) {
  if (argument.starts_with("i=")) {
    inputDirectory = platform::folderAsUsed(argument.substr(2));
  } else if (argument.starts_with("o=")) {
    outputDirectory = platform::folderAsUsed(argument.substr(2));
  } else if (argument.starts_with("d=")) {
    // std::stoi is the documented conversion: leading blanks and a sign are
    // accepted, trailing garbage is ignored ("5min" is 5), and its own
    // exceptions carry the text operators see.
    delay = std::stoi(argument.substr(2));
  } else {
    printUsage();
    throw std::runtime_error("Unrecognized Parameter: " + argument);
  }
}

void Options::printUsage() {
  std::cout << "Spoolpacer says Hi!" << std::endl
            << "This utility smoothly moves messages from the <input directory> to the "
               "<output directory>"
            << std::endl
            << "after they have waited <delay> minutes." << std::endl
            << std::endl
            << "Use: " << std::endl
            << std::endl
            << "Spoolpacer i=<input directory> o=<output directory> [d=<delay> " << kDefaultDelay
            << "]" << std::endl
            << std::endl;
}

}  // namespace spoolpacer
