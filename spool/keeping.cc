#include "spool/keeping.h"

#include <algorithm>
#include <system_error>

#include "platform/platform.h"
#include "spool/publisher.h"

namespace spoolpacer {

namespace {

std::string baseName() { return std::string(kKeepingPrefix) + platform::accountTag(); }

}  // namespace

std::vector<std::string> Keeping::all() const {
  const std::string base = baseName();
  std::vector<std::string> names;
  (void)platform::listDirectory(
      spoolDirectory, [&](std::string_view name, platform::EntryType type) {
        if (type != platform::EntryType::directory && type != platform::EntryType::unknown) return;
        if (name == base ||
            (name.starts_with(base) && name.size() > base.size() && name[base.size()] == '-')) {
          names.emplace_back(name);
        }
      });
  std::sort(names.begin(), names.end());
  std::vector<std::string> own;
  for (const std::string& name : names) {
    const std::string path = joinPath(spoolDirectory, name);
    platform::FileInfo info;
    if (!platform::checkOwnDirectory(path, info)) own.push_back(path);
  }
  return own;
}

std::string Keeping::messageDirectory() {
  const std::string& keeping = path();
  platform::FileInfo there;
  if (slot.empty() || slotInUse || !slot.starts_with(keeping) ||
      platform::fileSystem().status(slot, false, there) ||
      there.type != platform::FileType::directory) {
    std::string made = joinPath(keeping, uniqueName());
    if (std::error_code error = platform::fileSystem().makeDirectory(made)) {
      throw std::system_error(error, "Cannot keep messages in " + spoolDirectory);
    }
    // Its name durable before anything moved into it can be.
    if (std::error_code error = platform::fileSystem().syncDirectory(keeping)) {
      (void)platform::fileSystem().removeDirectory(made);
      throw std::system_error(error, "Cannot keep messages in " + spoolDirectory);
    }
    slot = std::move(made);
  }
  slotInUse = true;
  return slot;
}

void Keeping::release(const std::string& directory) {
  if (directory == slot) slotInUse = false;
}

const std::string& Keeping::path() {
  platform::FileInfo now;
  if (!current.empty() && !platform::checkOwnDirectory(current, now) &&
      now.sameFileAs(currentInfo)) {
    return current;
  }
  current.clear();
  std::vector<std::string> found = all();
  std::error_code error;
  if (found.empty()) {
    // The plain name first, so that every mover of the account finds the
    // same one; where something else holds it, a name nobody can foresee.
    std::string made = joinPath(spoolDirectory, baseName());
    error = platform::fileSystem().makeDirectory(made);
    if (error == std::errc::file_exists) {
      made = joinPath(spoolDirectory, baseName() + "-" + uniqueName());
      error = platform::fileSystem().makeDirectory(made);
    }
    if (!error) {
      // Made durable before anything is taken into it.
      (void)platform::fileSystem().syncDirectory(spoolDirectory);
      found = all();
      if (found.empty()) {
        // Made, yet not ours as this file system shows it (one that
        // reports other owners or rights than it keeps): never used.
        (void)platform::fileSystem().removeDirectory(made);
        error = std::make_error_code(std::errc::permission_denied);
      }
    }
  }
  if (found.empty()) throw std::system_error(error, "Cannot keep messages in " + spoolDirectory);
  if (const std::error_code checked = platform::checkOwnDirectory(found.front(), currentInfo)) {
    throw std::system_error(checked, "Cannot keep messages in " + spoolDirectory);
  }
  current = found.front();
  return current;
}

}  // namespace spoolpacer
