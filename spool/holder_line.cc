/*
 * Turns a HolderLine into one checkable line of text and back, keeping no state between calls.
 * Writing cleans the two names, joins the fields behind a fixed start, appends a checksum of all
 * that, then fills up with blanks. Reading goes the other way and reads no field until length,
 * start and checksum have matched.
 */
#include "spool/holder_line.h"

#include <charconv>
#include <cstdio>

namespace spoolpacer {

namespace {

constexpr std::string_view kStart = "spoolpacer-holder ";

// FNV-1a: enough to tell a torn line from a whole one, which is all it is
// asked.
std::uint32_t sumOf(std::string_view text) {
  std::uint32_t sum = 2166136261U;
  for (const char c : text) {
    // Unsigned first: a negative char would sign-extend into the upper bits, and hosts whose char
    // differs in sign would disagree on the sum.
    sum ^= static_cast<unsigned char>(c);
    sum *= 16777619U;
  }
  return sum;
}

// Blanks and '=' separate fields, so inside a value they become '_': "my host" gives "my_host".
// Parsing returns this form, not the original name.
std::string plain(std::string_view text, std::size_t most) {
  std::string out;
  for (const char c : text.substr(0, most)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u <= ' ' || u == 0x7f || c == '=' ? '_' : c);
  }
  return out.empty() ? std::string("-") : out;
}

// The value of `key=` among `fields`, which it ends with a blank.
std::optional<std::string_view> field(std::string_view fields, std::string_view key) {
  const std::string wanted = " " + std::string(key) + "=";
  const std::size_t at = (" " + std::string(fields)).find(wanted);
  if (at == std::string::npos) return std::nullopt;
  // The search text has one extra blank in front, hence the -1: for "host" in "id=a host=b", at is
  // 5 and the value starts at 5 + 6 - 1 = 10.
  const std::size_t from = at + wanted.size() - 1;
  const std::size_t end = fields.find(' ', from);
  return fields.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
}

std::optional<std::uint64_t> number(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Trailing characters fail as overflow does: "12x" is no number.
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

std::string formatHolderLine(const HolderLine& line) {
  std::string text = std::string(kStart) + "id=" + plain(line.id, 64) +
                     " host=" + plain(line.host, 64) + " pid=" + std::to_string(line.pid) +
                     " beat=" + std::to_string(line.beat);
  char sum[16];
  std::snprintf(sum, sizeof sum, " sum=%08x", static_cast<unsigned>(sumOf(text)));
  text += sum;
  text.resize(kHolderLineSize - 1, ' ');
  text.push_back('\n');
  return text;
}

bool looksLikeHolderLine(std::string_view text) { return text.starts_with(kStart); }

std::optional<HolderLine> parseHolderLine(std::string_view text) {
  if (text.size() != kHolderLineSize || text.back() != '\n' || !looksLikeHolderLine(text)) {
    return std::nullopt;
  }
  std::string_view body = text.substr(0, text.size() - 1);
  while (!body.empty() && body.back() == ' ') body.remove_suffix(1);
  // The sum was taken before the padding, over everything ahead of " sum=".
  const std::size_t sumAt = body.rfind(" sum=");
  if (sumAt == std::string_view::npos) return std::nullopt;
  char expected[16];
  std::snprintf(expected, sizeof expected, "%08x",
                static_cast<unsigned>(sumOf(body.substr(0, sumAt))));
  if (body.substr(sumAt + 5) != expected) return std::nullopt;
  const std::string_view fields = body.substr(kStart.size(), sumAt - kStart.size());
  const auto id = field(fields, "id");
  const auto host = field(fields, "host");
  const auto pid = number(field(fields, "pid"));
  const auto beat = number(field(fields, "beat"));
  if (!id || !host || !pid || !beat) return std::nullopt;
  return HolderLine{std::string(*id), std::string(*host), *pid, *beat};
}

}  // namespace spoolpacer
