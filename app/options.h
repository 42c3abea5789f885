// Options: the command line, which is Spoolpacer's whole configuration.
#ifndef SPOOLPACER_APP_OPTIONS_H_
#define SPOOLPACER_APP_OPTIONS_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "spool/mover_settings.h"

namespace spoolpacer {

// A command-line error whose text may be explained by a hint of this
// system's own: the text is printed as it is (escaped), the hint on a line
// of its own after it.
class CommandLineError : public std::runtime_error {
 public:
  CommandLineError(const std::string& what, std::string hint)
      : std::runtime_error(what), explanation(std::move(hint)) {}
  const std::string& hint() const { return explanation; }

 private:
  std::string explanation;
};

// The command line read into the mover's settings: the directories as
// typed, spelled as every use will reach them (platform::folderAsUsed), the
// delay as converted.
struct Options : MoverSettings {
  // The defaults: both directories empty, the default delay.
  Options() = default;

  // Applies the arguments after the program's name (argv[0]) from left to
  // right; a repeated option's last occurrence wins. Both directories must
  // be given and non-empty (they may name something that does not exist
  // yet); any delay the conversion accepts is kept, zero and negative ones
  // included.
  //
  // Throws std::runtime_error "Bad Command Line" unless two to four
  // arguments follow the program's name, whatever parseArgument throws for
  // the first bad argument, and then "Missing Parameter: i=<input
  // directory>" or "Missing Parameter: o=<output directory>" (the input is
  // checked first). The usage text is printed first, except for a delay that
  // does not convert. Where the system's own splitting of the command line
  // may be the cause (platform::commandLineHint), it is thrown as a
  // CommandLineError with that hint.
  Options(int argc, const char* const argv[]);

  // Applies one "i=", "o=" or "d=" argument. The prefixes are case-sensitive.
  // Throws std::runtime_error "Unrecognized Parameter: <argument>" (after the
  // usage text) for anything else, and std::invalid_argument or
  // std::out_of_range (text "stoi") for a delay that does not convert to a
  // signed 32-bit number; the delay is then left as it was.
  void parseArgument(const std::string& argument);

  // Writes the usage text to standard output, flushing after every line.
  static void printUsage();

 private:
  void readArguments(int argc, const char* const argv[]);
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_APP_OPTIONS_H_
