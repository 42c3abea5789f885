#include "spool/publishing_lock.h"

#include "platform/platform.h"
#include "spool/holder_watch.h"
#include "spool/paths.h"
#include "spool/spool_errors.h"

namespace spoolpacer {

namespace {

platform::FileSystem& files() { return platform::fileSystem(); }

}  // namespace

PublishingLock::PublishingLock(Keeping& keeping) : keeping(keeping) {
  const std::string current = [&] {
    try {
      return keeping.path();
    } catch (const std::system_error& error) {
      throw UnpublishedFile(error.code(), "Cannot keep messages in " + keeping.spool());
    }
  }();
  // In the order of their names, as every mover takes them, so that two
  // never wait for each other.
  try {
    for (const std::string& each : keeping.own()) {
      const std::string path = joinPath(each, kPublishingLockName);
      platform::FileHandle lock = platform::kNoFile;
      // Another mover holds it only for the few renames of one message.
      if (const std::error_code error = platform::lockFile(path, 10'000, lock)) {
        // Held that long by something that is no mover, it holds every
        // message back alike: said as such, for the cycle to stop at.
        const std::string others = error == std::errc::resource_unavailable_try_again
                                       ? programsThatAreNoMovers(path)
                                       : std::string();
        if (!others.empty()) {
          throw UnpublishedFile(SpoolFault::heldByAnotherProgram,
                                "Cannot lock " + path + " (" + others + " holds it)");
        }
        throw UnpublishedFile(error, "Cannot lock " + path);
      }
      locks.push_back(lock);
      if (each == current) {
        // By its name, as check() sees it: a view that numbers files by
        // name (sshfs) shows the open file under another number.
        lockPath = path;
        if (const std::error_code error = files().status(path, false, lockInfo)) {
          throw UnpublishedFile(error, "Cannot lock " + path);
        }
      }
    }
    if (lockPath.empty()) {
      throw UnpublishedFile(platform::FileFault::nameReplaced,
                            "Cannot lock " + joinPath(current, kPublishingLockName));
    }
  } catch (...) {
    for (const platform::FileHandle lock : locks) platform::unlockFile(lock);
    throw;
  }
}

PublishingLock::~PublishingLock() {
  for (const platform::FileHandle lock : locks) platform::unlockFile(lock);
}

void PublishingLock::check() const {
  platform::FileInfo there;
  if (!keeping.stillThere() || files().status(lockPath, false, there) ||
      !there.sameFileAs(lockInfo)) {
    throw UnpublishedFile(platform::FileFault::nameReplaced, "Cannot lock " + lockPath);
  }
  keeping.checkPublisher();
}

}  // namespace spoolpacer
