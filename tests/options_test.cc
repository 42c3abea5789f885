/*
 * Runs the command-line parser against tables of argument lists and checks the resulting fields,
 * the exception text and what reaches standard output. Each table row goes through one helper that
 * builds an argv, so rows list only the arguments after the program name. The last test also calls
 * the single-argument parser directly, to look at an object after a failed conversion.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace spoolpacer {
namespace {

// Takes the arguments by value, so the strings behind the c_str() pointers stay alive until the
// Options constructor has returned. The array has no null entry at its end; argc alone marks its
// length.
Options parse(std::vector<std::string> args) {
  std::vector<const char*> argv{"spoolpacer"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return Options(static_cast<int>(argv.size()), argv.data());
}

struct Accepted {
  std::vector<std::string> args;
  std::string input;
  std::string output;
  std::int32_t delay;
};

TEST(OptionsTest, AcceptedCommandLines) {
  // Repeated keys are legal and the last one wins, so "i=" followed by "i=in" passes: emptiness
  // counts only once every argument is read. Delays follow std::stoi in base ten: leading spaces
  // are skipped and reading stops at the first non-digit, so "5min" gives 5 and "0x1F" gives 0.
  // Without d= the delay is 30.
  const Accepted cases[] = {
      {{"i=in", "o=out"}, "in", "out", 30},
      {{"o=out", "d=5", "i=in"}, "in", "out", 5},
      {{"i=a", "i=b", "o=c"}, "b", "c", 30},
      {{"i=in", "o=out", "d=5", "d=9"}, "in", "out", 9},
      {{"i=in", "o=o", "d=5min"}, "in", "o", 5},
      {{"i=in", "o=o", "d= 7"}, "in", "o", 7},
      {{"i=in", "o=o", "d=-1"}, "in", "o", -1},
      {{"i=in", "o=o", "d=0x1F"}, "in", "o", 0},
      {{"i=in", "o=o", "d=-2147483648"}, "in", "o", -2147483647 - 1},
      {{"i=in", "o=o", "d=2147483647"}, "in", "o", 2147483647},
      {{"i=", "o=out", "i=in"}, "in", "out", 30},
      {{"i=C:\\My Spool\\in", "o= out"}, "C:\\My Spool\\in", " out", 30},
  };
  for (const Accepted& c : cases) {
    testing::CapturedStream out(std::cout);
    const Options options = parse(c.args);
    EXPECT_EQ(options.inputDirectory, c.input) << c.args[0];
    EXPECT_EQ(options.outputDirectory, c.output) << c.args[0];
    EXPECT_EQ(options.delay, c.delay) << c.args[0];
    EXPECT_EQ(out.text(), "") << "a good command line prints nothing";
  }
}

using testing::kUsageText;

// With usage set, the usage text must be printed as well as the exception thrown; otherwise
// nothing may be printed.
struct Rejected {
  std::vector<std::string> args;
  std::string what;
  bool usage;
};

TEST(OptionsTest, RejectedCommandLines) {
  // Two to four arguments are accepted, and the count is checked first. Arguments are then read
  // left to right and the first bad one decides the error, so "d=x", "y" reports the conversion.
  // Missing directories are reported last.
  const Rejected cases[] = {
      {{}, "Bad Command Line", true},
      {{"i=in"}, "Bad Command Line", true},
      {{"i=in", "o=out", "d=1", "d=2", "d=3"}, "Bad Command Line", true},
      {{"I=in", "o=out"}, "Unrecognized Parameter: I=in", true},
      {{"xi=in", "o=out"}, "Unrecognized Parameter: xi=in", true},
      {{"x", "i=in", "o=out"}, "Unrecognized Parameter: x", true},
      {{"d=5", "x"}, "Unrecognized Parameter: x", true},
      {{"i=in", ""}, "Unrecognized Parameter: ", true},
      {{"i=in", "-o=out"}, "Unrecognized Parameter: -o=out", true},
      {{"i=in", "d=x", "o=out"}, "stoi", false},
      {{"d=x", "y"}, "stoi", false},
      {{"i=in", "d="}, "stoi", false},
      {{"i=in", "d=-"}, "stoi", false},
      {{"i=in", "d=2147483648"}, "stoi", false},
      {{"i=in", "d=-2147483649"}, "stoi", false},
      {{"d=5", "d=x"}, "stoi", false},
      {{"o=out", "d=x"}, "stoi", false},
      // Both directories are required; the input is named first.
      {{"i=in", "d=5"}, "Missing Parameter: o=<output directory>", true},
      {{"i=in", "o="}, "Missing Parameter: o=<output directory>", true},
      {{"i=", "o=out"}, "Missing Parameter: i=<input directory>", true},
      {{"o=out", "d=5"}, "Missing Parameter: i=<input directory>", true},
      {{"d=1", "d=2"}, "Missing Parameter: i=<input directory>", true},
      {{"i=in", "o=out", "o="}, "Missing Parameter: o=<output directory>", true},
  };
  for (const Rejected& c : cases) {
    // Declared outside the try block so the captured text can still be read after the exception.
    testing::CapturedStream out(std::cout);
    try {
      parse(c.args);
      ADD_FAILURE() << "accepted: " << ::testing::PrintToString(c.args);
    } catch (const std::exception& error) {
      // The whole list is printed because the first row is empty and has no args[0].
      EXPECT_EQ(std::string(error.what()), c.what) << ::testing::PrintToString(c.args);
    }
    EXPECT_EQ(out.text(), c.usage ? kUsageText : "") << ::testing::PrintToString(c.args);
  }
}

// A quote left inside an argument is what a quoted folder ending in a
// backslash leaves on some systems: the error's first line is unchanged,
// whatever this system adds on a second.
TEST(OptionsTest, AQuoteInAnArgumentKeepsTheErrorsFirstLine) {
  const Rejected cases[] = {
      {{"i=C:\\Mail In\" o=out d=0"}, "Bad Command Line", true},
      {{"i=C:\\Mail In\" o=C:\\out", "out d=0"}, "Unrecognized Parameter: out d=0", true},
      {{"d=0", "i=C:\\Mail In\" o=out"}, "Missing Parameter: o=<output directory>", true},
  };
  for (const Rejected& c : cases) {
    testing::CapturedStream out(std::cout);
    try {
      parse(c.args);
      ADD_FAILURE() << "accepted: " << ::testing::PrintToString(c.args);
    } catch (const std::runtime_error& error) {
      const std::string text = error.what();
      // Without a newline, find returns npos and substr keeps the whole message.
      EXPECT_EQ(text.substr(0, text.find('\n')), c.what) << ::testing::PrintToString(c.args);
    }
  }
}

TEST(OptionsTest, ConversionFailuresKeepTheirStandardTypes) {
  testing::CapturedStream out(std::cout);
  EXPECT_THROW(parse({"i=in", "d=x"}), std::invalid_argument);
  EXPECT_THROW(parse({"i=in", "o=o", "d=99999999999"}), std::out_of_range);
  // A constructor that throws leaves no object to inspect, so this one is built first and parsed
  // into directly.
  Options options;
  options.parseArgument("d=12");
  EXPECT_THROW(options.parseArgument("d=nope"), std::invalid_argument);
  EXPECT_EQ(options.delay, 12) << "a failed conversion leaves the delay alone";
}

}  // namespace
}  // namespace spoolpacer
