// Any command line either parses or fails with one of the documented errors.
// The input is split at NUL bytes into the arguments after the program name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "app/options.h"

namespace {

// Builds an argument list from the fuzzer's bytes, hands it to Options, and aborts if the outcome
// is neither a plausible parse nor an expected error. Text sent to std::cout meanwhile ends in a
// buffer that drops it.
class NullBuffer : public std::streambuf {
 protected:
  // Returning the character, not EOF, reports success, so the stream does not go into a failed
  // state.
  int overflow(int c) override { return c; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static NullBuffer discard;
  static std::streambuf* const unused = std::cout.rdbuf(&discard);  // the usage text
  (void)unused;

  std::vector<std::string> args{"spoolpacer"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(bytes[i]));
    }
  }
  // The last piece has no NUL after it. "i=a", NUL, "o=b" gives argc 3; an empty input leaves argc
  // at 1.
  if (size > 0) args.push_back(current);
  std::vector<const char*> argv;
  // Pointers are taken once args is complete, since a later push_back could move the strings.
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  const int argc = static_cast<int>(argv.size());

  try {
    const spoolpacer::Options options(argc, argv.data());
    if (argc < 3 || argc > 5) std::abort();
    if (options.inputDirectory.empty() || options.outputDirectory.empty()) std::abort();
  } catch (const std::invalid_argument& error) {
    // std::stoi throws this type when it finds no number, and out_of_range when the number does
    // not fit an int.
    if (std::string(error.what()) != "stoi") std::abort();
  } catch (const std::out_of_range& error) {
    if (std::string(error.what()) != "stoi") std::abort();
  } catch (const std::runtime_error& error) {
    const std::string what = error.what();
    const bool documented = what == "Bad Command Line" ||
                            what.starts_with("Unrecognized Parameter: ") ||
                            what == "Missing Parameter: i=<input directory>" ||
                            what == "Missing Parameter: o=<output directory>";
    if (!documented) std::abort();
    if (what == "Bad Command Line" && argc >= 3 && argc <= 5) std::abort();
  }
  return 0;
}
