// The command line as an operator meets it: the real binary, its two
// streams and its exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_process.h"
#include "test_support.h"

namespace spoolpacer {
namespace {

using testing::kUsageText;

struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
};

TEST(CommandLineTest, BadCommandLinesExitWithStatusOne) {
  // One argument or five is refused for the count alone, however well formed each is. Otherwise
  // the first fault from the left is told: "d=x" before "y" gives "stoi". A bad number leaves
  // standard output empty, without the usage text, and is told before a missing directory;
  // 2147483648 is one more than a 32-bit int holds. An empty value counts as missing, and input is
  // named before output.
  const Case cases[] = {
      {{}, kUsageText, "Bad Command Line"},
      {{"i=in"}, kUsageText, "Bad Command Line"},
      {{"i=a", "o=b", "d=1", "d=2", "d=3"}, kUsageText, "Bad Command Line"},
      {{"I=in", "o=out"}, kUsageText, "Unrecognized Parameter: I=in"},
      {{"x", "i=in", "o=out"}, kUsageText, "Unrecognized Parameter: x"},
      {{"d=5", "x"}, kUsageText, "Unrecognized Parameter: x"},
      {{"", "i=in"}, kUsageText, "Unrecognized Parameter: "},
      {{"i=in", "d=x", "o=out"}, "", "stoi"},
      {{"d=x", "y"}, "", "stoi"},
      {{"i=in", "d=2147483648"}, "", "stoi"},
      {{"i=in", "d=5"}, kUsageText, "Missing Parameter: o=<output directory>"},
      {{"i=", "o=out"}, kUsageText, "Missing Parameter: i=<input directory>"},
      {{"o=", "i="}, kUsageText, "Missing Parameter: i=<input directory>"},
  };
  for (const Case& c : cases) {
    const testing::ProcessResult result = testing::runBinary(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    // Both streams are compared whole, so even an extra line break fails.
    EXPECT_EQ(result.out, c.out) << label;
    EXPECT_EQ(result.err, c.err) << label;
    EXPECT_EQ(result.exitStatus, 1) << label;
  }
}

}  // namespace
}  // namespace spoolpacer
