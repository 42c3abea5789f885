// HeldDirectory: a directory of the mover's own, worked in through what was
// opened rather than through its name.
//
// The mover's directories sit in spools that others may write. Where a
// spool lets others rename its entries, a name that led to the mover's
// directory a moment ago may lead elsewhere now: renamed away, with a link
// or a directory of someone else's put in its place. Once a directory is
// held, every path this layer is given at or below the path it was held
// by is looked up through the directory opened then, whatever has become
// of its name since. Where the system can refuse a held directory's rename
// (Windows, which will not rename a folder while a handle lacks delete
// sharing), it refuses it instead, and the name keeps leading to it.
#ifndef SPOOLPACER_PLATFORM_HELD_DIRECTORY_H_
#define SPOOLPACER_PLATFORM_HELD_DIRECTORY_H_

#include <string>
#include <system_error>

#include "platform/file_system.h"

namespace spoolpacer::platform {

class HeldDirectory {
 public:
  HeldDirectory() = default;
  ~HeldDirectory() { release(); }
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;

  // Opens the directory at `path`, never through a link or a reparse point
  // as its last step, and holds it when it is the directory `expected`
  // (FileFault::nameReplaced otherwise). Lets go of what was held before.
  // From then until release(), `path` and every path below it lead to the
  // held directory and its entries, and no step below it follows a link or
  // a reparse point (std::errc::too_many_symbolic_link_levels).
  // With `followLink`, a link as the last step is followed: for a spool
  // given on the command line by a link, held as the directory it leads to
  // now.
  std::error_code hold(const std::string& path, const FileInfo& expected, bool followLink = false);
  void release();

  bool holding() const { return handle != kNoFile; }
  // The path it was held by; empty when nothing is held.
  const std::string& path() const { return heldPath; }
  // The held directory as it is now, under whatever name: `links` is 0
  // once it has been removed.
  std::error_code describe(FileInfo& info) const;
  // Where the held directory is now, as the system names it (moved with
  // its parent, say), for a warning; empty where the system does not say.
  std::string whereNow() const;

 private:
  FileHandle handle = kNoFile;
  std::string heldPath;
};

}  // namespace spoolpacer::platform

#endif  // SPOOLPACER_PLATFORM_HELD_DIRECTORY_H_
