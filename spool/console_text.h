// Console lines built from names that outsiders choose.
#ifndef SPOOLPACER_SPOOL_CONSOLE_TEXT_H_
#define SPOOLPACER_SPOOL_CONSOLE_TEXT_H_

#include <string>
#include <string_view>

namespace spoolpacer {

// `text` with every control character written as an escape (\n, \r, \t,
// or \xHH), so that a file name can neither end a console line nor forge
// the next one. Everything else, bytes of other encodings included, passes
// unchanged.
std::string printable(std::string_view text);

// A file name as `printable` writes it, its backslashes doubled as well, so
// that every name reads back to itself: `a\x01` and `a` followed by the
// byte 1 print apart. For names alone: a Windows path's separators would
// double too.
std::string printableName(std::string_view name);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_CONSOLE_TEXT_H_
