/*
 * Keeps text on one console line by turning control bytes into visible escapes; only
 * printableName() also doubles backslashes, so its escapes stay unambiguous.
 */
#include "spool/console_text.h"

namespace spoolpacer {

namespace {

std::string escaped(std::string_view text, bool backslashes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, or UTF-8 bytes from 0x80 up could be negative and get escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' && backslashes) {
      out += "\\\\";
    } else if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      // High half first: byte 0x1b gives \x1b.
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    }
  }
  return out;
}

}  // namespace

std::string printable(std::string_view text) { return escaped(text, false); }

std::string printableName(std::string_view name) { return escaped(name, true); }

}  // namespace spoolpacer
