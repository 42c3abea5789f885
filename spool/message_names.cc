/*
 * Pairs header and body files purely by suffix and first letter, without looking at the disk; a
 * header gives one body name, but a body may give two header names.
 */
#include "spool/message_names.h"

#include <cctype>

#include "spool/paths.h"

namespace spoolpacer {

bool endsWith(const std::string& text, const std::string& suffix) { return text.ends_with(suffix); }

bool isHeaderFile(const std::string& filePath) { return endsWith(filePath, kHdrSuffix); }

bool isQueueControlFile(const std::string& filePath) {
  const bool smd = endsWith(filePath, kSmdSuffix);
  // The name is looked at whatever the suffix said, so an empty file name
  // fails here for every path, not only for ".smd" ones.
  const unsigned char first = static_cast<unsigned char>(fileNameOf(filePath).at(0));
  return smd && std::tolower(first) == 'q';
}

std::vector<std::string> headerNamesFor(const std::string& bodyName) {
  if (bodyName.ends_with(kEmlSuffix)) {
    return {bodyName.substr(0, bodyName.size() - kEmlSuffix.size()) + kHdrSuffix};
  }
  // The suffix test comes first, so front() has a character to read.
  if (bodyName.ends_with(kSmdSuffix) && bodyName.front() == 'd') {
    // The body's name does not tell the case of its header's first letter, so both are offered:
    // "d7.smd" gives "q7.smd" and "Q7.smd".
    return {"q" + bodyName.substr(1), "Q" + bodyName.substr(1)};
  }
  return {};
}

std::string destinationFor(const std::string& outputDirectory, const std::string& sourcePath) {
  return joinPath(outputDirectory, fileNameOf(sourcePath));
}

bool isHeaderRoleName(std::string_view name) {
  return name.ends_with(kHdrSuffix) ||
         (name.ends_with(kSmdSuffix) && (name.front() == 'q' || name.front() == 'Q'));
}

bool isBodyRoleName(std::string_view name) {
  return name.ends_with(kEmlSuffix) || (name.front() == 'd' && name.ends_with(kSmdSuffix));
}

std::string bodyNameFor(const std::string& headerName) {
  if (headerName.ends_with(kHdrSuffix)) {
    return headerName.substr(0, headerName.size() - kHdrSuffix.size()) + kEmlSuffix;
  }
  // Relies on a name isHeaderRoleName accepts, as the first character is replaced unchecked:
  // "Q12.smd" gives "d12.smd".
  return "d" + headerName.substr(1);
}

}  // namespace spoolpacer
