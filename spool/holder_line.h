// HolderLine: which mover holds an input, as its keeping's input.holder
// says it to everyone who may look, on this host or another.
//
// The holder rewrites its line in place, every few seconds, in a file made
// with the keeping: a full volume then never keeps it from naming itself.
// A reader on another host may see a rewrite half done, so each line
// carries a sum of itself, and every line has the same length, so that no
// longer line's tail survives a shorter one's rewrite. A line that does not
// add up was torn or is not one of ours, and proves nothing.
#ifndef SPOOLPACER_SPOOL_HOLDER_LINE_H_
#define SPOOLPACER_SPOOL_HOLDER_LINE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace spoolpacer {

struct HolderLine {
  // This mover among all others, ever: host, process and a random part.
  std::string id;
  // Where it runs, for the operator: the host name as the holder knows
  // it, and its process id there.
  std::string host;
  std::uint64_t pid = 0;
  // Counts the holder's rewrites: a line that stops changing belongs to a
  // holder that stopped, or hangs.
  std::uint64_t beat = 0;

  bool operator==(const HolderLine&) const = default;
};

// The bytes of every line, its newline included.
inline constexpr std::size_t kHolderLineSize = 192;

// `line` as it is written, kHolderLineSize bytes. Names that would not
// fit, or that hold a blank or a control character, are cut or replaced.
std::string formatHolderLine(const HolderLine& line);

// What `text`, a holder file's contents, says: nullopt for anything but a
// whole line as formatHolderLine wrote it (empty, torn, an earlier
// release's, anyone else's).
std::optional<HolderLine> parseHolderLine(std::string_view text);

// Whether `text` starts as formatHolderLine's lines do: one that does not
// parse was then torn, or cut short, rather than written by an earlier
// release.
bool looksLikeHolderLine(std::string_view text);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_HOLDER_LINE_H_
