// Checks the marker-line removal against a plain model of the rule: the
// output is the input with one range cut out, from the first marker that
// starts a line through the next LF, else to the end. The streaming form is
// fed the same input in pieces whose sizes the input's first byte picks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "spool/marker_stripper.h"

using spoolpacer::ByteBuffer;

namespace {

ByteBuffer model(const char* data, std::size_t size) {
  const char kMarker[] = "decludeWt: ";
  const std::size_t markerSize = sizeof kMarker - 1;
  std::size_t start = size;
  for (std::size_t i = 0; i + markerSize <= size; ++i) {
    if ((i == 0 || data[i - 1] == '\n') && std::memcmp(data + i, kMarker, markerSize) == 0) {
      start = i;
      break;
    }
  }
  if (start == size) return {data, data + size};
  std::size_t end = 0;
  for (std::size_t j = start; j < size && end == 0; ++j) {
    if (data[j] == '\n') end = j + 1;
  }
  if (end == 0) end = size;
  ByteBuffer out(data, data + start);
  out.insert(out.end(), data + end, data + size);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const char* data = reinterpret_cast<const char*>(bytes);
  ByteBuffer buffer(data, data + size);
  spoolpacer::stripDecludeHeader(buffer);
  const ByteBuffer expected = model(data, size);
  if (buffer != expected) std::abort();

  const std::size_t piece = size == 0 ? 1 : bytes[0] % 16 + 1;
  spoolpacer::MarkerStripper stripper;
  ByteBuffer streamed;
  for (std::size_t at = 0; at < size; at += piece) {
    stripper.feed(data + at, piece < size - at ? piece : size - at, streamed);
  }
  stripper.finish(streamed);
  if (streamed != expected) std::abort();
  return 0;
}
