// The names of a message's files: which names start a message (the
// header-role file), which is its body, and where each goes in the output.
// A pair is a header-role file, which decides whether there is a message and
// how old it is, and a body file named after it:
//   X.hdr            with body X.eml                     (HeaderBody)
//   q*.smd / Q*.smd  with body d*.smd (lower-case "d")   (QueueData)
// Every other file starts no message (None).
#ifndef SPOOLPACER_SPOOL_MESSAGE_NAMES_H_
#define SPOOLPACER_SPOOL_MESSAGE_NAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace spoolpacer {

inline const std::string kHdrSuffix = ".hdr";
inline const std::string kEmlSuffix = ".eml";
inline const std::string kSmdSuffix = ".smd";

enum class MessageKind : std::int32_t { HeaderBody = 0, QueueData = 1, None = 2 };

bool endsWith(const std::string& text, const std::string& suffix);
bool isHeaderFile(const std::string& filePath);
// Ends in ".smd" and its file name starts with "q" or "Q".
bool isQueueControlFile(const std::string& filePath);

// The names of the header-role files in a directory that own the body
// file named `bodyName`: "X.hdr" for "X.eml", and both "qX.smd" and
// "QX.smd" for "dX.smd"; none for any other name.
std::vector<std::string> headerNamesFor(const std::string& bodyName);

// The longest file name the mover makes.
inline constexpr std::size_t kLongestFileName = 255;

// `outputDirectory`, the platform's path separator, and the file name of
// `sourcePath`. The directory is used as given, so a trailing separator
// gives two in a row.
std::string destinationFor(const std::string& outputDirectory, const std::string& sourcePath);

// Whether a file named `name` (a file name, not a path) starts a message,
// or may be a message's body.
bool isHeaderRoleName(std::string_view name);
bool isBodyRoleName(std::string_view name);
// The body's name for the header-role file named `headerName`.
std::string bodyNameFor(const std::string& headerName);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_MESSAGE_NAMES_H_
