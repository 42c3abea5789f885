#include "spool/marker_stripper.h"

#include <algorithm>
#include <cstring>

namespace spoolpacer {

void MarkerStripper::feed(const char* data, std::size_t size, ByteBuffer& out) {
  const char* const end = data + size;
  while (data < end) {
    switch (state) {
      case State::done:
        out.insert(out.end(), data, end);
        return;
      case State::midLine: {
        // Most bytes are here: copy up to and including the next LF in one go.
        const char* lf =
            static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
        const char* stop = lf == nullptr ? end : lf + 1;
        out.insert(out.end(), data, stop);
        data = stop;
        if (lf != nullptr) state = State::lineStart;
        break;
      }
      case State::lineStart:
      case State::matching:
        if (*data == kDecludeMarker[matched]) {
          ++data;
          state = State::matching;
          if (++matched == kDecludeMarker.size()) {
            matched = 0;
            state = State::removing;
          }
        } else {
          // Not a marker after all: what was held back is ordinary text, and
          // this byte is decided like any other in the middle of a line
          // (the marker holds no LF, so an LF here starts a new line).
          out.insert(out.end(), kDecludeMarker.begin(),
                     kDecludeMarker.begin() + static_cast<std::ptrdiff_t>(matched));
          matched = 0;
          state = State::midLine;
        }
        break;
      case State::removing: {
        const char* lf =
            static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
        if (lf == nullptr) return;
        data = lf + 1;
        state = State::done;
        break;
      }
    }
  }
}

void MarkerStripper::finish(ByteBuffer& out) {
  if (state == State::matching) {
    out.insert(out.end(), kDecludeMarker.begin(),
               kDecludeMarker.begin() + static_cast<std::ptrdiff_t>(matched));
  }
  matched = 0;
  state = State::done;
}

void stripDecludeHeader(ByteBuffer& bytes) {
  MarkerStripper stripper;
  ByteBuffer out;
  out.reserve(bytes.size());
  stripper.feed(bytes.data(), bytes.size(), out);
  stripper.finish(out);
  bytes.swap(out);
}

}  // namespace spoolpacer
