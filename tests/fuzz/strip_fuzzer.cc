// Checks the marker-line removal against a plain model of the rule: the
// output is the input with one range cut out, from the first marker through
// the first CR LF after it, else through the next LF, else to the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "spool/spool_message.h"

using spoolpacer::ByteBuffer;

namespace {

ByteBuffer model(const char* data, std::size_t size) {
  const char kMarker[] = "decludeWt: ";
  const std::size_t markerSize = sizeof kMarker - 1;
  std::size_t start = size;
  for (std::size_t i = 0; i + markerSize <= size; ++i) {
    if (std::memcmp(data + i, kMarker, markerSize) == 0) {
      start = i;
      break;
    }
  }
  if (start == size) return {data, data + size};
  std::size_t end = 0;
  for (std::size_t j = start; j + 1 < size && end == 0; ++j) {
    if (data[j] == '\r' && data[j + 1] == '\n') end = j + 2;
  }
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
  if (buffer != model(data, size)) std::abort();
  return 0;
}
