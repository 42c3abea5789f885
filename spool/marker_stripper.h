// MarkerStripper: cuts the first marker line out of a header file as it
// streams past, so a header of any size moves in constant memory.
//
// A marker line is a line that starts with kDecludeMarker: at the first
// byte, or right after an LF. The first such line is removed from the marker
// through the first LF after it, or to the end when no LF follows. A marker
// in the middle of a line is ordinary text and stays. On CR LF files this
// removes exactly the marker line with its CR LF.
#ifndef SPOOLPACER_SPOOL_MARKER_STRIPPER_H_
#define SPOOLPACER_SPOOL_MARKER_STRIPPER_H_

#include <cstddef>
#include <string>

#include "platform/byte_buffer.h"

namespace spoolpacer {

inline const std::string kDecludeMarker = "decludeWt: ";

class MarkerStripper {
 public:
  // Appends to `out` what of `data` is kept. Bytes that may begin a marker
  // are held back until the next call decides them.
  void feed(const char* data, std::size_t size, ByteBuffer& out);

  // The input has ended: appends what was held back, if it was no marker.
  void finish(ByteBuffer& out);

 private:
  enum class State { lineStart, midLine, matching, removing, done };
  State state = State::lineStart;
  std::size_t matched = 0;  // marker bytes held back while matching
};

// The whole rule on a buffer in memory.
void stripDecludeHeader(ByteBuffer& bytes);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_MARKER_STRIPPER_H_
