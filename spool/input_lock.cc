#include "spool/input_lock.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "platform/platform.h"
#include "spool/keeping.h"
#include "spool/paths.h"
#include "spool/spool_errors.h"
#include "spool/temporary.h"

namespace spoolpacer {

namespace {

platform::FileSystem& files() { return platform::fileSystem(); }

// What `path` holds, up to a line's worth; empty when it cannot be read.
std::string readSmall(const std::string& path) {
  platform::FileHandle file = platform::kNoFile;
  platform::FileInfo info;
  if (files().openForReading(path, file, info)) return {};
  char text[256];
  std::size_t got = 0;
  const bool read = !files().read(file, text, sizeof text, got);
  (void)files().close(file);
  return read ? std::string(text, got) : std::string();
}

}  // namespace

InputLock::InputLock() : token(uniqueName() + "\n") {}

InputLock::~InputLock() {
  for (const Held& held : locks) platform::unlockFile(held.lock);
}

bool InputLock::nameHolder(const std::string& keeping) const {
  // Whole or not at all, as a reader on another host may look at any
  // moment: written aside, made durable, then renamed into place.
  const std::string path = joinPath(keeping, kInputHolderName);
  const std::string aside = path + ".new";
  (void)files().removeAbandoned(aside);
  platform::FileHandle file = platform::kNoFile;
  if (files().createExclusive(aside, file)) return false;
  if (files().write(file, token.data(), token.size()) || files().syncFile(file)) {
    (void)files().close(file);
    (void)files().remove(aside);
    return false;
  }
  if (files().rename(file, aside, path)) {
    (void)files().remove(aside);
    return false;
  }
  (void)files().syncDirectory(keeping);
  return true;
}

void InputLock::hold(const std::string& directory, const std::vector<std::string>& keepings) {
  std::vector<Held> kept;
  const auto letGo = [](std::vector<Held>& some) {
    for (const Held& held : some) platform::unlockFile(held.lock);
    some.clear();
  };
  for (const std::string& keeping : keepings) {
    const std::string path = joinPath(keeping, kInputLockName);
    platform::FileInfo there;
    if (!files().status(path, false, there)) {
      // Held already: another lock on the same file would be refused, even
      // to this process.
      const auto same = std::find_if(locks.begin(), locks.end(), [&](const Held& held) {
        return held.lockFile.sameFileAs(there);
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
      for (const Held& held : kept) locks.push_back(held);
      kept.clear();
      if (error == std::errc::resource_unavailable_try_again) throw InputInUse(directory, false);
      throw std::system_error(error, "Cannot lock input directory " + directory);
    }
    // By its name, as the next look sees it: a view that numbers files by
    // name (sshfs) shows the open file under another number.
    platform::FileInfo locked;
    (void)files().status(path, false, locked);
    // Not named (a full disk): then the lock alone says who holds it.
    kept.push_back({locked, fresh, nameHolder(keeping)});
  }
  letGo(locks);
  locks = std::move(kept);
}

void InputLock::confirm(const std::string& directory, const std::string& keeping) const {
  platform::FileInfo lockFile;
  if (files().status(joinPath(keeping, kInputLockName), false, lockFile)) return;
  const auto held = std::find_if(locks.begin(), locks.end(), [&](const Held& each) {
    return each.lockFile.sameFileAs(lockFile);
  });
  if (held == locks.end() || !held->named) return;
  const std::string holder = readSmall(joinPath(keeping, kInputHolderName));
  if (!holder.empty() && holder != token) throw InputInUse(directory, true);
}

}  // namespace spoolpacer
