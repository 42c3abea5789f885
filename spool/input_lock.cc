#include "spool/input_lock.h"

#include <algorithm>
#include <chrono>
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

// Well inside the ten seconds a holder promises those standing by.
constexpr std::int64_t kBeatEveryMillis = 5000;

// A holder's file opened for a moment by a reader elsewhere (on Windows a
// reader that shares no writing keeps the writer out) is tried again a few
// times before it counts as one that cannot be read or written.
constexpr int kTries = 5;
constexpr std::int32_t kRetryMillis = 20;

std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool missing(std::error_code error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
         error == std::errc::too_many_symbolic_link_levels;
}

// Where a step cannot tell because the volume went away, the cycle says
// so once for the spool and waits, as for any other step of a move.
[[noreturn]] void throwUnreachable(std::error_code error, const std::string& path) {
  throw UnreadableFile(error, "Cannot read " + path);
}

}  // namespace

std::error_code readHolderFile(const std::string& keeping, std::string& text) {
  const std::string path = joinPath(keeping, kInputHolderName);
  for (int tries = 0;; ++tries) {
    const std::error_code error = files().readShared(path, 2 * kHolderLineSize, text);
    if (!error || missing(error) || tries + 1 >= kTries) return error;
    platform::sleepMillis(kRetryMillis);
  }
}

InputLock::InputLock() {
  own.id = uniqueName();
  own.host = platform::hostName();
  own.pid = platform::currentProcessId();
}

InputLock::~InputLock() {
  for (Held& held : locks) letGo(held);
}

void InputLock::letGo(Held& held) {
  if (held.holder != platform::kNoFile) (void)files().close(held.holder);
  held.holder = platform::kNoFile;
  platform::unlockFile(held.lock);
}

InputLock::Held* InputLock::find(const std::string& keeping) {
  const auto held = std::find_if(locks.begin(), locks.end(),
                                 [&](const Held& each) { return each.keeping == keeping; });
  return held == locks.end() ? nullptr : &*held;
}

bool InputLock::named(const std::string& keeping) const {
  const auto held = std::find_if(locks.begin(), locks.end(),
                                 [&](const Held& each) { return each.keeping == keeping; });
  return held != locks.end() && held->named;
}

bool InputLock::nameHolder(Held& held) {
  // Rewritten in place in a file made once, with the keeping: on a full
  // volume, where nothing new can be made, the holder still names itself,
  // and a reader on another host tells a torn line by its sum.
  const std::string path = joinPath(held.keeping, kInputHolderName);
  std::error_code error;
  for (int tries = 0; held.holder == platform::kNoFile && tries < kTries; ++tries) {
    error = files().openToRewrite(path, held.holder);
    if (error == std::errc::no_such_file_or_directory) {
      // Made, then opened as any later run opens it: a handle that shares
      // nothing would keep out those who look.
      platform::FileHandle made = platform::kNoFile;
      error = files().createExclusive(path, made);
      if (!error) {
        (void)files().close(made);
        error = files().syncDirectory(held.keeping);
        if (!error) error = files().openToRewrite(path, held.holder);
      }
    }
    if (!error || missing(error) || error == std::errc::file_exists ||
        error == std::errc::permission_denied) {
      break;
    }
    platform::sleepMillis(kRetryMillis);
  }
  if (held.holder == platform::kNoFile) {
    lastNamingError = error ? error : std::make_error_code(std::errc::permission_denied);
    return false;
  }
  HolderLine next = own;
  next.beat = own.beat + 1;
  const std::string text = formatHolderLine(next);
  platform::FileInfo info;
  error = files().describe(held.holder, info);
  // An earlier release's line is shorter, and cut to size costs nothing.
  if (!error && info.size != text.size()) error = files().setSize(held.holder, text.size());
  if (!error) error = files().seek(held.holder, 0);
  if (!error) error = files().write(held.holder, text.data(), text.size());
  if (!error) error = files().syncFile(held.holder);
  if (error) {
    // Opened again for the next try.
    (void)files().close(held.holder);
    held.holder = platform::kNoFile;
    lastNamingError = error;
    return false;
  }
  own = next;
  lastNamingError.clear();
  lastBeatMillis = static_cast<std::uint64_t>(steadyMillis());
  return true;
}

void InputLock::hold(const std::string& directory, const std::vector<std::string>& keepings,
                     const std::string& inUse) {
  std::vector<Held> kept;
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
        Held again = *same;
        locks.erase(same);
        if (again.keeping != keeping && again.holder != platform::kNoFile) {
          // Its holder's file as this name leads to it.
          (void)files().close(again.holder);
          again.holder = platform::kNoFile;
          again.named = false;
        }
        again.keeping = keeping;
        if (!again.named) again.named = nameHolder(again);
        kept.push_back(again);
        continue;
      }
    }
    platform::FileHandle fresh = platform::kNoFile;
    const std::error_code error = platform::lockFile(path, 0, fresh);
    if (error) {
      // Renamed or removed since the listing found it: found again, under
      // its new name, by the next one.
      if (keeping != inUse && missing(error)) continue;
      // What this process holds stays held until it ends or looks again.
      for (const Held& held : kept) locks.push_back(held);
      kept.clear();
      if (error == std::errc::resource_unavailable_try_again) {
        std::string holder;
        (void)readHolderFile(keeping, holder);
        throw InputInUse(directory, false, {}, holder, path);
      }
      throw std::system_error(error, "Cannot lock input directory " + directory);
    }
    // By its name, as the next look sees it: a view that numbers files by
    // name (sshfs) shows the open file under another number.
    platform::FileInfo locked;
    (void)files().status(path, false, locked);
    kept.push_back({keeping, locked, fresh, false});
    kept.back().named = nameHolder(kept.back());
  }
  for (Held& held : locks) letGo(held);
  locks = std::move(kept);
}

void InputLock::confirm(const std::string& directory, const std::string& keeping) {
  Held* held = find(keeping);
  if (held == nullptr) throw InputInUse(directory, true, "it holds no lock there");
  const std::string lockPath = joinPath(keeping, kInputLockName);
  platform::FileInfo lockFile;
  if (const std::error_code error = files().status(lockPath, false, lockFile)) {
    if (platform::volumeUnreachable(error)) throwUnreachable(error, lockPath);
    throw InputInUse(directory, true,
                     "its lock file " + lockPath + " was removed: " + error.message());
  }
  if (!held->lockFile.sameFileAs(lockFile)) {
    throw InputInUse(directory, true,
                     "its lock file " + lockPath + " was replaced by another file");
  }
  if (!held->named) {
    // Nothing moves until it is named (see SpoolMover), so nothing is
    // risked meanwhile by not knowing.
    held->named = nameHolder(*held);
    return;
  }
  const std::string holderPath = joinPath(keeping, kInputHolderName);
  std::string text;
  const std::error_code readError = readHolderFile(keeping, text);
  const std::optional<HolderLine> line = parseHolderLine(text);
  if (line && line->id == own.id) {
    beat(keeping);
    return;
  }
  if (line || (!text.empty() && !looksLikeHolderLine(text))) {
    // Another mover, of this release or an earlier one, named itself.
    throw InputInUse(directory, true);
  }
  if (platform::volumeUnreachable(readError)) throwUnreachable(readError, holderPath);
  std::string seen = holderPath;
  if (readError) {
    seen += " cannot be read: " + readError.message();
  } else if (text.empty()) {
    seen += " no longer names it: it is empty";
  } else {
    seen += " holds a torn line, as when another mover names itself there";
  }
  throw InputInUse(directory, true, seen);
}

void InputLock::beat(const std::string& keeping) {
  if (static_cast<std::uint64_t>(steadyMillis()) - lastBeatMillis <
      static_cast<std::uint64_t>(kBeatEveryMillis)) {
    return;
  }
  Held* held = find(keeping);
  if (held == nullptr || !held->named) return;
  (void)nameHolder(*held);
}

}  // namespace spoolpacer
