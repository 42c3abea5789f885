// Any path either starts no message or names a companion exactly as the
// naming rules say; the only failure allowed is the one for an empty file
// name.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <filesystem>

#include "spool/spool_message.h"

using spoolpacer::MessageKind;
using spoolpacer::SpoolMessage;

// Turns the fuzzer's bytes into a path, lets SpoolMessage classify it, and works out the expected
// kind and companion again from the path's ending and the first letter of its file name. A
// mismatch aborts, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(bytes), size);
  const std::string name = std::filesystem::path(path).filename().string();
  try {
    const SpoolMessage message(path);
    const bool hdr = path.ends_with(".hdr");
    const bool smd = path.ends_with(".smd");
    // std::tolower is undefined for negative values, and a plain char from the input may be one,
    // hence the cast.
    const bool q = !name.empty() && std::tolower(static_cast<unsigned char>(name[0])) == 'q';
    switch (message.getKind()) {
      case MessageKind::HeaderBody:
        if (!hdr || message.getHeaderPath() != path ||
            message.getBodyPath() != path.substr(0, size - 4) + ".eml") {
          std::abort();
        }
        break;
      case MessageKind::QueueData: {
        std::string body = path;
        // The index is where the file name starts: for "in/Q1.smd" it is 9 - 6 = 3, giving
        // "in/d1.smd".
        body[size - name.size()] = 'd';
        if (hdr || !smd || !q || message.getHeaderPath() != path || message.getBodyPath() != body) {
          std::abort();
        }
        break;
      }
      case MessageKind::None:
        if (hdr || (smd && q) || !message.getHeaderPath().empty() ||
            !message.getBodyPath().empty()) {
          std::abort();
        }
        break;
    }
    if (message.isMessage() != (message.getKind() != MessageKind::None)) std::abort();
  } catch (const std::out_of_range&) {
    // An empty path and one ending in a slash, such as "in/", have an empty file name.
    if (!name.empty()) std::abort();
  }
  return 0;
}
