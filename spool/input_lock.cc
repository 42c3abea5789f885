#include "spool/input_lock.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "platform/platform.h"
#include "spool/keeping.h"
#include "spool/paths.h"

namespace spoolpacer {

InputLock::~InputLock() {
  for (const auto& held : locks) platform::unlockFile(held.second);
}

void InputLock::hold(const std::string& directory, const std::vector<std::string>& keepings) {
  std::vector<std::pair<platform::FileInfo, platform::FileHandle>> kept;
  const auto letGo = [](std::vector<std::pair<platform::FileInfo, platform::FileHandle>>& some) {
    for (const auto& held : some) platform::unlockFile(held.second);
    some.clear();
  };
  for (const std::string& keeping : keepings) {
    const std::string path = joinPath(keeping, kInputLockName);
    platform::FileInfo there;
    if (!platform::fileSystem().status(path, false, there)) {
      // Held already: another lock on the same file would be refused, even
      // to this process.
      const auto same = std::find_if(locks.begin(), locks.end(), [&](const auto& held) {
        return held.first.sameFileAs(there);
      });
      if (same != locks.end()) {
        kept.push_back(*same);
        locks.erase(same);
        continue;
      }
    }
    platform::FileHandle fresh = platform::kNoFile;
    const std::error_code error = platform::lockFile(path, 0, fresh);
    if (error) {
      // What this process holds stays held until it ends or looks again.
      for (auto& held : kept) locks.push_back(held);
      kept.clear();
      if (error == std::errc::resource_unavailable_try_again) {
        throw std::runtime_error("Input directory is in use by another spoolpacer: " + directory);
      }
      throw std::system_error(error, "Cannot lock input directory " + directory);
    }
    // By its name, as the next look sees it: a view that numbers files by
    // name (sshfs) shows the open file under another number.
    platform::FileInfo locked;
    (void)platform::fileSystem().status(path, false, locked);
    kept.emplace_back(locked, fresh);
  }
  letGo(locks);
  locks = std::move(kept);
}

}  // namespace spoolpacer
