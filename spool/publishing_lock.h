// PublishingLock: one mover at a time gives a message's files their final
// names in an output.
#ifndef SPOOLPACER_SPOOL_PUBLISHING_LOCK_H_
#define SPOOLPACER_SPOOL_PUBLISHING_LOCK_H_

#include <string>
#include <vector>

#include "platform/file_system.h"
#include "spool/keeping.h"

namespace spoolpacer {

// Held while a message's files take their final names in an output: by
// every mover of this account publishing there, so that a reader never sees
// one mover's header with another's body of the same name. It is a lock on
// a file in each of the output's keepings, which nobody else can open, hold
// or remove; each, so that a keeping renamed and another made beside it
// still hold every mover back. Throws UnpublishedFile naming the lock's
// file when one cannot be had within a few seconds.
class PublishingLock {
 public:
  explicit PublishingLock(Keeping& keeping);
  ~PublishingLock();
  PublishingLock(const PublishingLock&) = delete;
  PublishingLock& operator=(const PublishingLock&) = delete;

  // Before each rename it guards: throws UnpublishedFile unless the
  // keeping's name still leads to the directory it held the lock in, and
  // the lock file there is the one locked. Otherwise a keeping renamed
  // meanwhile could let another mover in beside this one; the move is
  // given up as after a crash.
  void check() const;

 private:
  Keeping& keeping;
  std::vector<platform::FileHandle> locks;
  platform::FileInfo lockInfo;  // the lock in keeping.path()
  std::string lockPath;
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_PUBLISHING_LOCK_H_
