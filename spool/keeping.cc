#include "spool/keeping.h"

#include <algorithm>
#include <system_error>

#include "platform/platform.h"
#include "spool/paths.h"
#include "spool/temporary.h"

namespace spoolpacer {

namespace {

std::string baseName() { return std::string(kKeepingPrefix) + platform::accountTag(); }

bool hasKeepingName(std::string_view name, const std::string& base) {
  return name == base ||
         (name.starts_with(base) && name.size() > base.size() && name[base.size()] == '-');
}

// A directory of the account's own holds the mover's records when it has
// one of its lock files: renamed, it is still a keeping. (Nobody else can
// put anything into such a directory.)
bool holdsLocks(const std::string& directory) {
  for (const char* lock : {kInputLockName, kPublishingLockName}) {
    platform::FileInfo info;
    if (!platform::fileSystem().status(joinPath(directory, lock), false, info) &&
        info.type == platform::FileType::regular) {
      return true;
    }
  }
  return false;
}

// Renamed by others in a loop, a keeping may be missed by one look.
constexpr int kLooks = 5;

}  // namespace

KeepingsFound findKeepings(const std::string& spool) {
  std::vector<std::string> names;
  (void)platform::listDirectory(spool, [&](std::string_view name, platform::EntryType type) {
    if (platform::mayBeDirectory(type)) names.emplace_back(name);
  });
  return sortKeepings(spool, std::move(names));
}

KeepingsFound sortKeepings(const std::string& spool, std::vector<std::string> names) {
  const std::string base = baseName();
  std::sort(names.begin(), names.end());
  KeepingsFound found;
  for (const std::string& name : names) {
    const std::string path = joinPath(spool, name);
    platform::FileInfo info;
    const std::error_code error = platform::checkOwnDirectory(path, info);
    if (error && error != platform::FileFault::openToOthers) {
      if (name.starts_with(kKeepingPrefix) && !hasKeepingName(name, base)) {
        found.others.push_back(path);
      } else if (hasKeepingName(name, base) && error == std::errc::permission_denied &&
                 info.type == platform::FileType::directory) {
        found.misshown.push_back(path);
      }
      continue;
    }
    if (!hasKeepingName(name, base) && !holdsLocks(path)) continue;
    (error ? found.untrusted : found.own).push_back(path);
  }
  return found;
}

bool Keeping::stillThere() const {
  // Held, its path leads to it whatever its name is now; it only has to
  // be there still, and the account's own.
  platform::FileInfo now;
  if (current.empty() || !held.holding()) return false;
  if (!viewShows.empty()) {
    return !held.describe(now) && now.sameFileAs(currentInfo) && now.links > 0;
  }
  return !platform::checkOwnDirectory(current, now) && now.sameFileAs(currentInfo) && now.links > 0;
}

bool Keeping::settle(const std::string& path) {
  if (held.hold(path, currentInfo)) return false;
  current = path;
  return true;
}

void Keeping::unsettle() {
  current.clear();
  held.release();
}

const std::string& Keeping::byName() {
  // Those of its name as this file system shows them, the plain name first
  // (sorted, it comes first), whatever owner and rights they show.
  std::vector<std::string> named = found.own;
  named.insert(named.end(), found.untrusted.begin(), found.untrusted.end());
  named.insert(named.end(), found.misshown.begin(), found.misshown.end());
  const std::string base = baseName();
  named.erase(std::remove_if(
                  named.begin(), named.end(),
                  [&](const std::string& path) { return !hasKeepingName(fileNameOf(path), base); }),
              named.end());
  std::sort(named.begin(), named.end());
  if (named.empty()) {
    const std::string made = joinPath(spoolDirectory, base);
    if (std::error_code error = platform::fileSystem().makeDirectory(made)) {
      throw std::system_error(error, "Cannot keep messages in " + spoolDirectory);
    }
    (void)platform::fileSystem().syncDirectory(spoolDirectory);
    named.push_back(made);
  }
  std::error_code error = platform::fileSystem().status(named.front(), false, currentInfo);
  if (!error && !settle(named.front())) error = platform::FileFault::nameReplaced;
  if (error) throw std::system_error(error, "Cannot keep messages in " + spoolDirectory);
  found.own = named;
  found.untrusted.clear();
  found.misshown.clear();
  return current;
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

bool Keeping::adopt(const std::string& directory) {
  if (!slot.empty() || current.empty() || joinPath(current, fileNameOf(directory)) != directory) {
    return false;
  }
  slot = directory;
  slotInUse = false;
  return true;
}

const std::string& Keeping::pathByName() {
  if (stillThere()) return current;
  // Any other keeping stays to be found in the spool's own listing.
  const std::string plain = joinPath(spoolDirectory, baseName());
  std::error_code error = platform::checkOwnDirectory(plain, currentInfo);
  if (error == std::errc::no_such_file_or_directory) {
    error = platform::fileSystem().makeDirectory(plain);
    if (!error) {
      // Made durable before anything is taken into it.
      (void)platform::fileSystem().syncDirectory(spoolDirectory);
      error = platform::checkOwnDirectory(plain, currentInfo);
      // Not ours as this file system shows it: path() finds out why.
      if (error) (void)platform::fileSystem().removeDirectory(plain);
    }
  }
  // Held by another account, widened, a view, a link: only a whole look
  // tells what else the spool holds.
  if (error || !settle(plain)) return path();
  ++looked;
  found = KeepingsFound{{plain}, {}, {}, {}};
  awaiting = true;
  return current;
}

void Keeping::noteListing(std::vector<std::string> names) {
  if (!awaiting) return;
  awaiting = false;
  found = sortKeepings(spoolDirectory, std::move(names));
  if (!stillThere()) {
    unsettle();  // the next path() looks anew
    return;
  }
  // Renamed since it was held, it was listed under its new name as well,
  // and is locked and finished once, as the one held; made after the
  // listing read its place, it is added.
  std::erase_if(found.own, [&](const std::string& each) {
    platform::FileInfo info;
    return each != current && !platform::checkOwnDirectory(each, info) &&
           info.sameFileAs(currentInfo);
  });
  if (std::find(found.own.begin(), found.own.end(), current) == found.own.end()) {
    found.own.insert(found.own.begin(), current);
  }
}

const std::string& Keeping::path() {
  if (stillThere()) return current;
  unsettle();
  awaiting = false;
  ++looked;
  std::error_code error;
  for (int look = 0; look < kLooks; ++look) {
    found = findKeepings(spoolDirectory);
    // Nothing here shows as this account's: perhaps nothing can.
    if (found.own.empty() && viewShows.empty()) {
      viewShows = platform::ownershipMisshown(spoolDirectory);
    }
    if (!viewShows.empty()) return byName();
    if (found.own.empty()) {
      // The plain name first, so that every mover of the account finds the
      // same one at once; where something else holds it, a name nobody can
      // foresee.
      std::string made = joinPath(spoolDirectory, baseName());
      error = platform::fileSystem().makeDirectory(made);
      if (error == std::errc::file_exists) {
        made = joinPath(spoolDirectory, baseName() + "-" + uniqueName());
        error = platform::fileSystem().makeDirectory(made);
      }
      if (error) break;
      // Made durable before anything is taken into it.
      (void)platform::fileSystem().syncDirectory(spoolDirectory);
      found = findKeepings(spoolDirectory);
      if (found.own.empty()) {
        // Made, yet not ours as this file system shows it (one that
        // reports other owners or rights than it keeps), or renamed away
        // at once: never used.
        (void)platform::fileSystem().removeDirectory(made);
        error = std::make_error_code(std::errc::permission_denied);
        continue;
      }
    }
    error = platform::checkOwnDirectory(found.own.front(), currentInfo);
    if (!error && settle(found.own.front())) return current;
    if (!error) error = platform::FileFault::nameReplaced;
  }
  if (!error) error = std::make_error_code(std::errc::permission_denied);
  throw std::system_error(error, "Cannot keep messages in " + spoolDirectory);
}

}  // namespace spoolpacer
