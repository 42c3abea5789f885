#include "spool/paths.h"

#include <algorithm>

#include "platform/platform.h"

namespace spoolpacer {

namespace {

bool hasDrive(const std::string& path) {
  return platform::kPathsHaveDrives && path.size() >= 2 && path[1] == ':';
}

// Where the last name of `path` begins: after its last separator, or
// after a drive ("C:") where a path has one.
std::size_t lastNameStart(const std::string& path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (platform::isPathSeparator(path[i - 1])) return i;
  }
  return hasDrive(path) ? 2 : 0;
}

}  // namespace

std::string directoryOf(const std::string& path) {
  const std::size_t start = lastNameStart(path);
  if (start == 0) return ".";
  // The separators before the name go, but not a root's own.
  std::size_t end = start;
  while (end > 0 && platform::isPathSeparator(path[end - 1])) --end;
  const std::size_t root = hasDrive(path) ? 2 : 0;
  if (end <= root) return path.substr(0, std::min(start, root + 1));
  return path.substr(0, end);
}

std::string fileNameOf(const std::string& path) {
  const std::size_t start = lastNameStart(path);
  // A path that ends in a separator names its folder itself.
  if (start == path.size() && start > 0 && platform::isPathSeparator(path.back())) return ".";
  return path.substr(start);
}

std::string joinPath(const std::string& directory, const std::string& name) {
  return directory + platform::kPathSeparator + name;
}

}  // namespace spoolpacer
