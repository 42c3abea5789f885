/*
 * Checks the removal of the first line that starts with the marker "decludeWt: " by comparing
 * output with one table of inputs and expected results. The table is run twice: once with the
 * whole text in a buffer that is edited in place, once through a streaming object fed in pieces.
 * Both must give the same bytes, so a case added to the table covers both ways.
 */
#include "spool/marker_stripper.h"

#include <gtest/gtest.h>

#include <string>

namespace spoolpacer {
namespace {

using namespace std::string_literals;

struct Stripped {
  std::string name;
  std::string in;
  std::string out;
};

// Texts holding NUL bytes need the s suffix: built from a plain literal, the string would end at
// the first NUL, and "after NUL bytes" would test an empty input.
const Stripped kCases[] = {
    {"middle line", "A: 1\r\ndecludeWt: x\r\nB: 2\r\n", "A: 1\r\nB: 2\r\n"},
    {"only the first of two", "decludeWt: 1\r\nA\r\ndecludeWt: 2\r\n", "A\r\ndecludeWt: 2\r\n"},
    {"mid-line marker is text", "X-decludeWt: 5\r\nY: 6\r\n", "X-decludeWt: 5\r\nY: 6\r\n"},
    {"mid-line marker, real one later", "Subject: re decludeWt: x\r\nTo: bob\r\ndecludeWt: 5\r\n",
     "Subject: re decludeWt: x\r\nTo: bob\r\n"},
    {"LF-ended marker line among CR LF lines", "A\r\ndecludeWt: 1\nB\r\nC\r\n", "A\r\nB\r\nC\r\n"},
    {"bare LF file", "A\ndecludeWt: 1\nB\n", "A\nB\n"},
    {"needs the space", "decludeWt:5\r\nA\r\n", "decludeWt:5\r\nA\r\n"},
    {"case-sensitive", "DecludeWt: 5\r\nA\r\n", "DecludeWt: 5\r\nA\r\n"},
    {"at the first byte", "decludeWt: 0\r\n", ""},
    {"after NUL bytes", "\0\0A\r\ndecludeWt: 1\r\nB\r\n"s, "\0\0A\r\nB\r\n"s},
    {"NUL inside the line", "decludeWt: \0\r\nB\r\n"s, "B\r\n"},
    {"a lone CR starts no line", "A\rdecludeWt: 1\r\nB\r\n", "A\rdecludeWt: 1\r\nB\r\n"},
    {"a false start before it", "decldecludeWt: 1\r\n", "decldecludeWt: 1\r\n"},
    {"no line end at all", "decludeWt: 1", ""},
    {"CR LF before the marker only", "A\r\ndecludeWt: 1", "A\r\n"},
    {"marker cut short by the end", "A\r\ndecludeW", "A\r\ndecludeW"},
    {"no marker", "A\r\nB\r\n", "A\r\nB\r\n"},
    {"empty", "", ""},
};

std::string stripWhole(const std::string& text) {
  ByteBuffer buffer(text.begin(), text.end());
  stripDecludeHeader(buffer);
  return {buffer.begin(), buffer.end()};
}

TEST(MarkerStripperTest, CutsTheFirstLineThatStartsWithTheMarker) {
  // EXPECT rather than ASSERT, so one failing case does not hide the rest.
  for (const Stripped& c : kCases) EXPECT_EQ(stripWhole(c.in), c.out) << c.name;
}

// A header streams through in pieces of whatever size the reads return; a
// marker split across them must be found all the same.
TEST(MarkerStripperTest, PiecesGiveTheSameResultWhereverTheInputIsSplit) {
  for (const Stripped& c : kCases) {
    // The largest piece is the whole input in one feed; the empty input gets no round here, so
    // only the test above covers it.
    for (std::size_t piece = 1; piece <= c.in.size(); ++piece) {
      MarkerStripper stripper;
      ByteBuffer out;
      for (std::size_t at = 0; at < c.in.size(); at += piece) {
        // The last piece may be shorter: 14 bytes in pieces of 4 go in as 4, 4, 4 and 2.
        stripper.feed(c.in.data() + at, std::min(piece, c.in.size() - at), out);
      }
      stripper.finish(out);
      EXPECT_EQ(std::string(out.begin(), out.end()), c.out) << c.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace spoolpacer
