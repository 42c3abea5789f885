#include "spool/earlier_release.h"

#include "platform/platform.h"
#include "spool/message_names.h"
#include "spool/paths.h"
#include "spool/source_file.h"

namespace spoolpacer {

RetiringFinished finishRetiring(const std::string& inputDirectory,
                                const std::vector<std::string>& names,
                                std::int64_t writtenBeforeNanos) {
  platform::FileSystem& files = platform::fileSystem();
  RetiringFinished finished;
  for (const std::string& name : names) {
    if (!name.starts_with(kRetiringPrefix) || name.size() == kRetiringPrefix.size()) continue;
    const std::string bodyName = name.substr(kRetiringPrefix.size());
    const std::vector<std::string> headerNames = headerNamesFor(bodyName);
    if (headerNames.empty()) continue;  // no body's name: not that release's
    const std::string retiring = joinPath(inputDirectory, name);
    platform::FileInfo left;
    if (files.status(retiring, false, left) || left.type != platform::FileType::regular) continue;
    std::string headerName;
    for (const std::string& candidate : headerNames) {
      platform::FileInfo header;
      const std::string path = joinPath(inputDirectory, candidate);
      if (!files.status(path, false, header) && header.type == platform::FileType::regular &&
          platform::hasEntryNamed(inputDirectory, candidate)) {
        headerName = candidate;
        break;
      }
    }
    if (headerName.empty()) {
      // Its header gone: cut short after the header had taken the
      // retiring name too, or had left. The message went out; that
      // release removed what was left, and so does this one, where
      // nothing says it is a writer's: not a body of a message by its own
      // name, nor written since this run began (a writer using the name,
      // its header still to come).
      bool ownMessage = false;
      for (const std::string& candidate : headerNamesFor(name)) {
        platform::FileInfo header;
        ownMessage =
            ownMessage || !files.status(joinPath(inputDirectory, candidate), false, header);
      }
      // (A file's time is the kernel's coarse clock, and a writer may have
      // begun just before: the quiet interval's margin.)
      const bool before = left.modifiedNanos < writtenBeforeNanos - kQuietNanos;
      if (!ownMessage && before && !files.remove(retiring)) {
        finished.removed.push_back(retiring);
      }
      continue;
    }
    const std::string body = joinPath(inputDirectory, bodyName);
    platform::FileInfo header;
    if (files.status(joinPath(inputDirectory, headerName), false, header) ||
        header.owner != left.owner) {
      continue;
    }
    // Never onto anything: a body a writer has put there since is its own.
    if (!files.moveIfSame(retiring, left, body)) finished.putBack.push_back(body);
  }
  if (!finished.putBack.empty() || !finished.removed.empty()) {
    (void)files.syncDirectory(inputDirectory);
  }
  return finished;
}

void removeEarlierPublishingLock(const std::string& outputDirectory) {
  const std::string path = joinPath(outputDirectory, kEarlierPublishingLockName);
  platform::FileInfo there;
  if (platform::fileSystem().status(path, false, there) ||
      there.type != platform::FileType::regular) {
    return;
  }
  // Only a lock nobody holds goes, and it goes while held, so that no mover
  // of that release locks a file without a name meanwhile.
  platform::FileHandle lock = platform::kNoFile;
  if (platform::lockFile(path, 0, lock)) return;
  platform::FileInfo locked;
  platform::FileInfo named;
  if (!platform::fileSystem().describe(lock, locked) &&
      !platform::fileSystem().status(path, false, named) && named.sameFileAs(locked)) {
    (void)platform::fileSystem().remove(path);
  }
  platform::unlockFile(lock);
}

}  // namespace spoolpacer
