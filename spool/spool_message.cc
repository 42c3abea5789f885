#include "spool/spool_message.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>

#include <boost/filesystem.hpp>

#include "platform/platform.h"

namespace fs = boost::filesystem;

namespace spoolpacer {

namespace {

std::string fileNameOf(const std::string& filePath) {
  return fs::path(filePath).filename().string();
}

void release(ByteBuffer& bytes) { ByteBuffer().swap(bytes); }

// A file time decades away must not overflow the age; saturating keeps the
// comparison with the delay meaningful at both ends.
std::int32_t saturatedSeconds(double seconds) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (seconds <= kMin) return kMin;
  if (seconds >= kMax) return kMax;
  return static_cast<std::int32_t>(seconds);
}

}  // namespace

bool endsWith(const std::string& text, const std::string& suffix) { return text.ends_with(suffix); }

bool isHeaderFile(const std::string& filePath) { return endsWith(filePath, kHdrSuffix); }

bool isQueueControlFile(const std::string& filePath) {
  const bool smd = endsWith(filePath, kSmdSuffix);
  // The name is looked at whatever the suffix said, so an empty file name
  // fails here for every path, not only for ".smd" ones.
  const unsigned char first = static_cast<unsigned char>(fileNameOf(filePath).at(0));
  return smd && std::tolower(first) == 'q';
}

SpoolMessage::SpoolMessage(const std::string& filePath) {
  if (isHeaderFile(filePath)) {
    kind = MessageKind::HeaderBody;
    headerPath = filePath;
    bodyPath = filePath.substr(0, filePath.size() - kHdrSuffix.size()) + kEmlSuffix;
  } else if (isQueueControlFile(filePath)) {
    kind = MessageKind::QueueData;
    headerPath = filePath;
    bodyPath = filePath;
    bodyPath[filePath.size() - fileNameOf(filePath).size()] = 'd';
  }
}

bool SpoolMessage::isEligible(std::int32_t delay) const {
  if (headerPath.empty()) return false;
  const std::time_t written = fs::last_write_time(fs::path(headerPath));
  const std::int32_t ageSeconds = saturatedSeconds(std::difftime(std::time(nullptr), written));
  const std::int32_t ageMinutes = ageSeconds / 60;
  return delay < ageMinutes;
}

void SpoolMessage::moveTo(const std::string& outputDirectory) {
  load();
  if (kind == MessageKind::HeaderBody) stripDecludeHeader(headerBytes);
  writeTo(outputDirectory);
  removeSources();
}

void SpoolMessage::load() {
  try {
    readWholeFile(headerPath, headerBytes);
    readWholeFile(bodyPath, bodyBytes);
  } catch (const UnreadableFile&) {
    // The caller skips this pair and goes on; a large file it half-read must
    // not stay in memory for the rest of the cycle.
    release(headerBytes);
    release(bodyBytes);
    throw;
  }
}

void SpoolMessage::writeTo(const std::string& outputDirectory) const {
  writeWholeFile(destinationFor(outputDirectory, bodyPath), bodyBytes);
  writeWholeFile(destinationFor(outputDirectory, headerPath), headerBytes);
  // The renames live in the directory; until it is synced a power loss could
  // undo them after the sources below are gone.
  const std::string directory = outputDirectory + static_cast<char>(fs::path::preferred_separator);
  if (const std::error_code error = platform::syncDirectory(directory)) {
    throw std::system_error(error, "Cannot sync output directory " + outputDirectory);
  }
}

void SpoolMessage::removeSources() {
  release(headerBytes);
  release(bodyBytes);
  fs::remove(fs::path(bodyPath));
  fs::remove(fs::path(headerPath));
}

void readWholeFile(const std::string& filePath, ByteBuffer& buffer) {
  if (const std::error_code error = platform::readWholeFile(filePath, buffer)) {
    throw UnreadableFile(error, "Cannot read " + filePath);
  }
}

std::string temporaryFor(const std::string& filePath) {
  const std::string name = fileNameOf(filePath);
  return filePath.substr(0, filePath.size() - name.size()) + "." + name + ".tmp";
}

void writeWholeFile(const std::string& filePath, const ByteBuffer& bytes) {
  const std::string temporary = temporaryFor(filePath);
  // A temporary left by a crash is replaced rather than piling up. Removing
  // it first also keeps the exclusive create below from ever following a
  // link someone planted under that name.
  boost::system::error_code ignored;
  fs::remove(fs::path(temporary), ignored);

  if (const std::error_code error = platform::writeNewFileDurably(temporary, bytes)) {
    fs::remove(fs::path(temporary), ignored);
    throw std::system_error(error, "Cannot write " + temporary);
  }
  boost::system::error_code renameError;
  fs::rename(fs::path(temporary), fs::path(filePath), renameError);
  if (renameError) {
    fs::remove(fs::path(temporary), ignored);
    throw std::system_error(std::error_code(renameError.value(), std::generic_category()),
                            "Cannot rename " + temporary + " to " + filePath);
  }
}

void stripDecludeHeader(ByteBuffer& bytes) {
  const auto marker =
      std::search(bytes.begin(), bytes.end(), kDecludeMarker.begin(), kDecludeMarker.end());
  if (marker == bytes.end()) return;
  static const std::string kCrLf = "\r\n";
  auto end = std::search(marker, bytes.end(), kCrLf.begin(), kCrLf.end());
  if (end != bytes.end()) {
    end += 2;
  } else {
    // A marker line ended by a bare LF, or by the end of the file, is still
    // a marker line, and must not reach the program downstream.
    end = std::find(marker, bytes.end(), '\n');
    if (end != bytes.end()) ++end;
  }
  bytes.erase(marker, end);
}

std::string destinationFor(const std::string& outputDirectory, const std::string& sourcePath) {
  return outputDirectory + static_cast<char>(fs::path::preferred_separator) +
         fileNameOf(sourcePath);
}

}  // namespace spoolpacer
