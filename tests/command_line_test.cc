// The command line as an operator meets it: the real binary, its two
// streams and its exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace spoolpacer {
namespace {

const char kUsage[] =
    "Spoolpacer says Hi!\n"
    "This utility smoothly moves messages from the <input directory> to the <output directory>\n"
    "after they have waited <delay> minutes.\n"
    "\n"
    "Use: \n"
    "\n"
    "Spoolpacer i=<input directory> o=<output directory> [d=<delay> 30]\n"
    "\n";

struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
};

TEST(CommandLineTest, BadCommandLinesExitWithStatusOne) {
  const Case cases[] = {
      {{}, kUsage, "Bad Command Line"},
      {{"i=in"}, kUsage, "Bad Command Line"},
      {{"i=a", "o=b", "d=1", "d=2", "d=3"}, kUsage, "Bad Command Line"},
      {{"I=in", "o=out"}, kUsage, "Unrecognized Parameter: I=in"},
      {{"x", "i=in", "o=out"}, kUsage, "Unrecognized Parameter: x"},
      {{"d=5", "x"}, kUsage, "Unrecognized Parameter: x"},
      {{"", "i=in"}, kUsage, "Unrecognized Parameter: "},
      {{"i=in", "d=x", "o=out"}, "", "stoi"},
      {{"d=x", "y"}, "", "stoi"},
      {{"i=in", "d=2147483648"}, "", "stoi"},
  };
  for (const Case& c : cases) {
    const testing::ProcessResult result = testing::runBinary(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.out, c.out) << label;
    EXPECT_EQ(result.err, c.err) << label;
    EXPECT_EQ(result.exitStatus, 1) << label;
  }
}

}  // namespace
}  // namespace spoolpacer
