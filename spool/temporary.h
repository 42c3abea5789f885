// Temporaries: the files a mover writes under names of its own before
// they take their final names, how those names are made so that no other
// mover, on this host or another, can choose the same, and how the ones a
// crashed run left are swept once nobody holds them.
#ifndef SPOOLPACER_SPOOL_TEMPORARY_H_
#define SPOOLPACER_SPOOL_TEMPORARY_H_

#include <string>
#include <string_view>
#include <utility>

#include "platform/file_system.h"
#include "platform/platform.h"
#include "spool/source_file.h"
#include "spool/spool_errors.h"

namespace spoolpacer {

// A name no other mover, on this host or another, can have chosen:
// "<host>-<process id>-<random>-<n>". The random part, drawn once per
// process, keeps movers apart that share a host name and a process id
// (containers, where every mover is process 1); host and id tell an
// operator whose it is.
std::string uniqueName();

// A fresh temporary name in `directory`:
// ".spoolpacer-" uniqueName() ".tmp". No naming rule of the spool
// recognises it, and its length does not depend on any message's name.
std::string temporaryIn(const std::string& directory);

// Removes the temporaries in `directory` that nobody is writing any more:
// their writers, on this host or another, have ended. A running mover's
// temporaries are never touched, whatever their names say. Errors are
// ignored; the next sweep tries again.
void sweepLeftoverTemporaries(const std::string& directory);

// A file being written in an output under a temporary name, open, and so
// held against sweepers, until it is renamed onto its final name; removed
// again unless it was.
class Temporary {
 public:
  explicit Temporary(const std::string& directory) {
    // A name taken by anything else (a squatter, a sweeper that just took
    // a new file for a leftover) is passed over, never reused.
    for (int attempt = 0;; ++attempt) {
      path = temporaryIn(directory);
      const std::error_code error = platform::fileSystem().createExclusive(path, file);
      if (!error) return;
      if (error != std::errc::file_exists || attempt == 9) {
        throw UnpublishedFile(error, "Cannot write " + path);
      }
    }
  }
  ~Temporary() {
    if (file != platform::kNoFile) (void)platform::fileSystem().close(file);
    if (!renamed) (void)platform::fileSystem().remove(path);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  void write(const char* data, std::size_t size) {
    check(platform::fileSystem().write(file, data, size));
  }
  void check(std::error_code error) const {
    if (error) throw UnpublishedFile(error, "Cannot write " + path);
  }
  // Owner, permissions and access list, then the contents made durable.
  // The file stays open, and so held against sweepers, until it is renamed.
  void seal(const SourceFile& source) {
    check(platform::fileSystem().keepAccess(file, source.handle(), source.info()));
    check(platform::fileSystem().syncFile(file));
  }
  // Closes and removes it now rather than when it goes, where a failure
  // can still be told.
  void discard() {
    renamed = true;  // nothing left for the destructor
    const platform::FileHandle closing = std::exchange(file, platform::kNoFile);
    const std::error_code closed =
        closing == platform::kNoFile ? std::error_code{} : platform::fileSystem().close(closing);
    const std::error_code removed = platform::fileSystem().remove(path);
    check(closed ? closed : removed);
  }
  void renameTo(const std::string& destination) {
    const platform::FileHandle closing = std::exchange(file, platform::kNoFile);
    if (const std::error_code error = platform::fileSystem().rename(closing, path, destination)) {
      throw UnpublishedFile(error, "Cannot rename " + path + " to " + destination);
    }
    renamed = true;
  }

  std::string path;
  platform::FileHandle file = platform::kNoFile;

 private:
  bool renamed = false;
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_TEMPORARY_H_
