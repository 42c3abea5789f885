#include "spool/publisher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

#include "platform/byte_buffer.h"
#include "platform/platform.h"
#include "spool/marker_stripper.h"
#include "spool/spool_errors.h"

namespace spoolpacer {

namespace {

constexpr std::string_view kTemporaryPrefix = ".spoolpacer-";
constexpr std::string_view kTemporarySuffix = ".tmp";

// Big enough that a read or write costs little per byte, small enough that
// a move's memory does not depend on the message.
constexpr std::size_t kChunkBytes = 1 << 20;
// The kernel copies this much per call, so a huge body still comes back to
// us often enough to tell the watchdog we are alive.
constexpr std::size_t kKernelCopyBytes = 16 << 20;

platform::FileSystem& files() { return platform::fileSystem(); }

[[noreturn]] void throwUnreadable(std::error_code error, const std::string& path) {
  throw UnreadableFile(error, "Cannot read " + path);
}

// The temporary being written, removed again unless it was renamed.
class Temporary {
 public:
  explicit Temporary(const std::string& directory) {
    // A name taken by anything else (a squatter, a sweeper that just took
    // a new file for a leftover) is passed over, never reused.
    for (int attempt = 0;; ++attempt) {
      path = temporaryIn(directory);
      const std::error_code error = files().createExclusive(path, file);
      if (!error) return;
      if (error != std::errc::file_exists || attempt == 9) {
        throw UnpublishedFile(error, "Cannot write " + path);
      }
    }
  }
  ~Temporary() {
    if (file != platform::kNoFile) (void)files().close(file);
    if (!renamed) (void)files().remove(path);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  void write(const char* data, std::size_t size) { check(files().write(file, data, size)); }
  void check(std::error_code error) const {
    if (error) throw UnpublishedFile(error, "Cannot write " + path);
  }
  // Owner, permissions and access list, then the contents made durable.
  // The file stays open, and so held against sweepers, until it is renamed.
  void seal(const SourceFile& source) {
    check(files().keepAccess(file, source.handle(), source.info()));
    check(files().syncFile(file));
  }
  // Closes and removes it now rather than when it goes, where a failure
  // can still be told.
  void discard() {
    renamed = true;  // nothing left for the destructor
    const platform::FileHandle closing = std::exchange(file, platform::kNoFile);
    const std::error_code closed =
        closing == platform::kNoFile ? std::error_code{} : files().close(closing);
    const std::error_code removed = files().remove(path);
    check(closed ? closed : removed);
  }
  void renameTo(const std::string& destination) {
    const platform::FileHandle closing = std::exchange(file, platform::kNoFile);
    if (const std::error_code error = files().rename(closing, path, destination)) {
      throw UnpublishedFile(error, "Cannot rename " + path + " to " + destination);
    }
    renamed = true;
  }

  std::string path;
  platform::FileHandle file = platform::kNoFile;

 private:
  bool renamed = false;
};

void report(const std::function<void()>& progress) {
  if (progress) progress();
}

// Reads and writes through one buffer, at most `limit` bytes. Returns the
// bytes read.
std::uint64_t copyThroughBuffer(SourceFile& source, Temporary& target,
                                std::optional<MarkerStripper> stripper, std::uint64_t limit,
                                const std::function<void()>& progress) {
  ByteBuffer chunk(kChunkBytes);
  ByteBuffer kept;
  std::uint64_t total = 0;
  while (total < limit) {
    std::size_t got = 0;
    const std::size_t ask =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - total));
    if (const std::error_code error = files().read(source.handle(), chunk.data(), ask, got)) {
      throwUnreadable(error, source.path());
    }
    if (got == 0) break;
    total += got;
    if (stripper) {
      kept.clear();
      stripper->feed(chunk.data(), got, kept);
      target.write(kept.data(), kept.size());
    } else {
      target.write(chunk.data(), got);
    }
    report(progress);
  }
  if (stripper) {
    kept.clear();
    stripper->finish(kept);
    target.write(kept.data(), kept.size());
  }
  return total;
}

// Copies `length` bytes from the current positions, in the kernel where it
// can (which also lets file systems that support it share the blocks
// instead of copying them). Returns the bytes copied: fewer only when the
// source ended early.
std::uint64_t copyStretch(SourceFile& source, Temporary& target, std::uint64_t length,
                          const std::function<void()>& progress) {
  std::uint64_t total = 0;
  while (total < length) {
    std::size_t copied = 0;
    const std::size_t ask =
        static_cast<std::size_t>(std::min<std::uint64_t>(kKernelCopyBytes, length - total));
    const std::error_code error = files().copy(source.handle(), target.file, ask, copied);
    if (error == std::errc::not_supported) {
      // Not possible here: the plain copy goes on from where the kernel
      // left both files.
      return total + copyThroughBuffer(source, target, std::nullopt, length - total, progress);
    }
    if (error) {
      // The kernel does not say which side failed; the target's reasons are
      // by far the likelier (a full disk), and the source is read again
      // whole on the next attempt anyway.
      target.check(error);
    }
    if (copied == 0) {
      // The kernel stopped short: the plain copy tells a real end of file
      // from a refusal.
      return total + copyThroughBuffer(source, target, std::nullopt, length - total, progress);
    }
    total += copied;
    report(progress);
  }
  return total;
}

// Copies the stretches of the source that hold data to the same places in
// the target and leaves the holes between them unwritten, so that a body of
// 100 GB on paper and nothing on disk stays nothing on disk. Returns the
// bytes accounted for: short only when the source ended early.
std::uint64_t copyData(SourceFile& source, Temporary& target,
                       const std::function<void()>& progress) {
  const std::uint64_t size = source.info().size;
  std::uint64_t position = 0;
  while (position < size) {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (const std::error_code error = files().findData(source.handle(), position, start, end)) {
      throwUnreadable(error, source.path());
    }
    if (start >= size) break;
    end = std::min(end, size);
    if (start < position || end <= start) {
      // The file changed shape under us; the check after the copy will say
      // so, and this must still end.
      return position;
    }
    if (const std::error_code error = files().seek(source.handle(), start)) {
      throwUnreadable(error, source.path());
    }
    target.check(files().seek(target.file, start));
    const std::uint64_t copied = copyStretch(source, target, end - start, progress);
    if (copied < end - start) return start + copied;
    position = end;
  }
  target.check(files().setSize(target.file, size));
  return size;
}

// A second name for the source in the output, made under a temporary name
// and removed again unless it was renamed onto the destination.
class LinkedTemporary {
 public:
  ~LinkedTemporary() {
    if (!path.empty() && !renamed) (void)files().remove(path);
  }

  // False when the file system cannot or will not give the source a name
  // in `directory`: across file systems, without hard links, or refused.
  bool make(SourceFile& source, const std::string& directory) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const std::string candidate = temporaryIn(directory);
      const std::error_code error = files().link(source.handle(), source.location(), candidate);
      if (!error) {
        path = candidate;
        // A link is used only where the new name is provably the file:
        // file systems that show each name as a file of its own get a
        // copy, which nothing they report can spoil.
        platform::FileInfo linked;
        return !files().status(path, false, linked) && linked.sameFileAs(source.info());
      }
      if (error == platform::FileFault::nameReplaced) {
        throwUnreadable(SpoolFault::changed, source.path());
      }
      if (error == platform::FileFault::inUse) throwUnreadable(error, source.path());
      if (error != std::errc::file_exists) return false;
    }
    return false;
  }

  void renameTo(const SourceFile& source, const std::string& destination) {
    if (const std::error_code error = files().renameIfSame(path, source.info(), destination)) {
      throw UnpublishedFile(error, "Cannot rename " + path + " to " + destination);
    }
    renamed = true;
    // Where the destination already was this file (a move of ours cut
    // short), the rename did nothing and the temporary name is still there.
    platform::FileInfo left;
    if (!files().status(path, false, left) && left.sameFileAs(source.info())) {
      (void)files().remove(path);
    }
  }

  std::string path;

 private:
  bool renamed = false;
};

// A copy of the source, sealed under its temporary name.
class PreparedCopy final : public PreparedFile {
 public:
  PreparedCopy(SourceFile& source, const std::string& outputDirectory,
               const std::string& destination, bool stripMarker,
               const std::function<void()>& progress)
      : temporary(outputDirectory), destination(destination) {
    // A writer that turns up is kept waiting until the source is closed:
    // it is let go as soon as it is seen, not after the whole copy.
    const std::function<void()> watching = [&] {
      if (source.writerArrived()) throwUnreadable(platform::FileFault::inUse, source.path());
      report(progress);
    };
    const std::uint64_t read =
        stripMarker ? copyThroughBuffer(source, temporary, MarkerStripper(),
                                        std::numeric_limits<std::uint64_t>::max(), watching)
                    : copyData(source, temporary, watching);
    // A file cut short under us (a writer truncating it) must not be
    // published as if it were whole, nor one still being written.
    if (read < source.info().size) throwUnreadable(SpoolFault::shrank, source.path());
    temporary.seal(source);
    source.checkUndisturbed();
  }

  void publish() override { temporary.renameTo(destination); }
  platform::FileInfo identity() const override {
    platform::FileInfo info;
    (void)files().describe(temporary.file, info);
    return info;
  }

 private:
  Temporary temporary;
  std::string destination;
};

// The source itself under a second, temporary name.
class PreparedLink final : public PreparedFile {
 public:
  explicit PreparedLink(SourceFile& source, std::string destination)
      : source(source), destination(std::move(destination)) {}

  // False, with nothing left behind, where the file system cannot or will
  // not give the source a name in `outputDirectory`: across file systems,
  // without hard links, or refused.
  bool make(const std::string& outputDirectory) {
    // Already there: a move of ours got this far before it was cut short.
    platform::FileInfo there;
    if (!files().status(destination, false, there) && there.sameFileAs(source.info())) {
      alreadyThere = true;
      return true;
    }
    // Whoever holds another name of the file could change it under the
    // consumer's: the published body must not depend on them.
    if (source.info().links > 1) return false;
    // Readers of the output get the same access to a body either way.
    if (!platform::copyKeepsAccessOf(outputDirectory, source.handle(), source.info())) return false;
    if (!temporary.make(source, outputDirectory)) return false;
    // A file still being written is not published, linked or not.
    source.checkUndisturbed();
    // A copy would be dated now; so is the linked file. It is in the
    // keeping by now: a move cut short is finished from there, whatever its
    // time, and one given up puts it back a minute before it is looked at
    // again.
    writerDated = source.info().modifiedNanos;
    if (files().touch(temporary.path, source.info(), platform::FileSystem::kNow) ||
        !source.keepOwnChange()) {
      return false;
    }
    dated = true;
    // Its contents durable before its new name is: the writer may never
    // have synced it.
    if (files().syncFile(source.handle())) return false;
    source.checkUndisturbed();
    return true;
  }

  void publish() override {
    if (!alreadyThere) temporary.renameTo(source, destination);
  }
  void giveUp() override {
    // Back as its writer dated it, so that the 5 quiet seconds do not hold
    // it back for the mover's own change (where the mover may set a time
    // that is not now: it owns the file).
    if (dated) (void)files().touch(source.location(), source.info(), writerDated);
  }
  platform::FileInfo identity() const override { return source.info(); }

 private:
  SourceFile& source;
  std::string destination;
  LinkedTemporary temporary;
  bool alreadyThere = false;
  bool dated = false;
  std::int64_t writerDated = 0;
};

}  // namespace

SourceFile::SourceFile(std::string path, Opening opening)
    : filePath(std::move(path)), currentPath(filePath) {
  if (const std::error_code error = files().status(filePath, false, entryInfo)) {
    throwUnreadable(error, filePath);
  }
  // Everything that decides is looked at before the file is opened:
  // opening a terminal, a tape or a FIFO does something by itself.
  platform::FileInfo examined = entryInfo;
  const bool isLink = entryInfo.type == platform::FileType::symlink;
  if (isLink) {
    if (const std::error_code error = files().status(filePath, true, examined)) {
      throwUnreadable(error, filePath);
    }
  }
  const auto refuse = [this](std::error_code fault) {
    if (file != platform::kNoFile) (void)files().close(std::exchange(file, platform::kNoFile));
    throwUnreadable(fault, filePath);
  };
  if (isLink && entryInfo.owner != examined.owner) refuse(SpoolFault::linkOwnerDiffers);
  if (examined.type == platform::FileType::directory) {
    refuse(std::make_error_code(std::errc::is_a_directory));
  }
  if (examined.type != platform::FileType::regular) refuse(SpoolFault::notRegularFile);
  const std::error_code openError = opening == Opening::toMove
                                        ? files().openForReading(filePath, file, opened)
                                        : files().openToLook(filePath, file, opened);
  if (openError) throwUnreadable(openError, filePath);
  // The entry may have been swapped between the look and the opening.
  if (opened.type != platform::FileType::regular || !opened.sameFileAs(examined)) {
    refuse(SpoolFault::replaced);
  }
  if (opening == Opening::toLook) {
    if (const std::error_code error = files().findWriters(file)) refuse(error);
    return;
  }
  if (const std::error_code error = files().keepWritersAway(file, watched)) refuse(error);
  // Its state from before the writers were kept away may be a writer's
  // last moment: the moment they were is the one to judge by.
  if (const std::error_code error = files().describe(file, opened)) refuse(error);
}

SourceFile::~SourceFile() {
  if (file != platform::kNoFile) (void)files().close(file);
}

bool SourceFile::unchanged() const {
  platform::FileInfo now;
  return !files().describe(file, now) && now.size == opened.size &&
         now.modifiedNanos == opened.modifiedNanos;
}

bool SourceFile::keepOwnChange() {
  platform::FileInfo now;
  if (files().describe(file, now) || now.size != opened.size) return false;
  opened.modifiedNanos = now.modifiedNanos;
  return true;
}

bool SourceFile::writerArrived() const { return watched && files().writerArrived(file); }

void SourceFile::checkUndisturbed() const {
  if (writerArrived()) throwUnreadable(platform::FileFault::inUse, filePath);
  if (!unchanged()) throwUnreadable(SpoolFault::changed, filePath);
}

void SourceFile::letReadersIn() {
  if (const std::error_code error = files().letReadersIn(file)) throwUnreadable(error, filePath);
}

bool SourceFile::stillNamed() const {
  platform::FileInfo entryNow;
  if (files().status(currentPath, false, entryNow) || !entryNow.sameFileAs(entryInfo)) return false;
  if (entryInfo.type != platform::FileType::symlink) return true;
  platform::FileInfo targetNow;
  return !files().status(currentPath, true, targetNow) && targetNow.sameFileAs(opened);
}

std::unique_ptr<PreparedFile> prepare(SourceFile& source, const std::string& outputDirectory,
                                      const std::string& destination, bool stripMarker,
                                      const std::function<void()>& progress) {
  return std::make_unique<PreparedCopy>(source, outputDirectory, destination, stripMarker,
                                        progress);
}

std::unique_ptr<PreparedFile> prepareBody(SourceFile& source, const std::string& outputDirectory,
                                          const std::string& destination,
                                          const std::function<void()>& beforeCopying,
                                          const std::function<void()>& progress) {
  // A symbolic link's target lives elsewhere, perhaps not for good.
  if (source.entry().type != platform::FileType::symlink) {
    auto linked = std::make_unique<PreparedLink>(source, destination);
    if (linked->make(outputDirectory)) return linked;
  }
  if (beforeCopying) beforeCopying();
  return prepare(source, outputDirectory, destination, false, progress);
}

void publish(SourceFile& source, const std::string& outputDirectory, const std::string& destination,
             bool stripMarker, const std::function<void()>& progress) {
  prepare(source, outputDirectory, destination, stripMarker, progress)->publish();
}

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
}

void checkOutputIsNotInput(const std::string& inputDirectory, const std::string& outputDirectory,
                           const std::string& outputKeeping) {
  std::random_device entropy;
  std::string secret = "spoolpacer probe ";
  for (int i = 0; i < 4; ++i) secret += std::to_string(entropy()) + " ";
  Temporary probe(outputKeeping);
  probe.write(secret.data(), secret.size());
  // On the disk, or the server behind a view, before it is looked for: a
  // view that holds writes back (sshfs until the file is flushed) would
  // otherwise show nothing through the other view.
  probe.check(files().syncFile(probe.file));
  probe.check(files().close(std::exchange(probe.file, platform::kNoFile)));
  // Looked for through the input's own names only, following no link at
  // any step: a writer of the input may plant a link under the keeping's
  // name to the output's keeping, which would show the probe through it.
  const std::string twin = joinPath(fileNameOf(outputKeeping), fileNameOf(probe.path));
  // Something of that name: only the secret read back through the input
  // proves it is the probe. A writer can plant a name, or a hard link to
  // anything it likes, but cannot know what this probe holds.
  bool same = false;
  platform::FileInfo seen;
  platform::FileHandle file = platform::kNoFile;
  if (!files().openBelow(inputDirectory, twin, file, seen)) {
    ByteBuffer back(secret.size() + 1);
    std::size_t got = 0;
    same = !files().read(file, back.data(), back.size(), got) &&
           std::string_view(back.data(), got) == secret;
    (void)files().close(file);
  }
  if (same) throw std::runtime_error("Input and output directory are the same: " + outputDirectory);
  probe.discard();
}

std::string uniqueName() {
  static std::atomic<std::uint64_t> counter{0};
  static const std::string tag = [] {
    std::string host;
    for (const char c : platform::hostName().substr(0, 32)) {
      const bool plain =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      host.push_back(plain ? c : '_');
    }
    std::random_device entropy;
    const std::uint64_t random =
        (std::uint64_t{entropy()} << 32) ^ entropy() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
    return (host.empty() ? std::string("host") : host) + "-" +
           std::to_string(platform::currentProcessId()) + "-" + hex;
  }();
  return tag + "-" + std::to_string(++counter);
}

std::string temporaryIn(const std::string& directory) {
  return joinPath(directory,
                  std::string(kTemporaryPrefix) + uniqueName() + std::string(kTemporarySuffix));
}

void sweepLeftoverTemporaries(const std::string& directory) {
  std::vector<std::string> candidates;
  (void)platform::listDirectory(directory, [&](std::string_view name, platform::EntryType) {
    if (name.starts_with(kTemporaryPrefix) && name.ends_with(kTemporarySuffix)) {
      candidates.emplace_back(name);
    }
  });
  // Whose a temporary is, the name cannot prove: a writer holds its file
  // while writing, and only what nobody holds is removed.
  for (const std::string& name : candidates) {
    (void)files().removeAbandoned(joinPath(directory, name));
  }
}

namespace {

bool hasDrive(const std::string& path) {
  return platform::kPathsHaveDrives && path.size() >= 2 && path[1] == ':';
}

// Where the last name of `path` begins: after its last separator, or
// after a drive ("C:") where a path has one.
std::size_t lastNameStart(const std::string& path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (platform::isPathSeparator(path[i - 1])) return i;
  }
  return hasDrive(path) ? 2 : 0;
}

}  // namespace

std::string directoryOf(const std::string& path) {
  const std::size_t start = lastNameStart(path);
  if (start == 0) return ".";
  // The separators before the name go, but not a root's own.
  std::size_t end = start;
  while (end > 0 && platform::isPathSeparator(path[end - 1])) --end;
  const std::size_t root = hasDrive(path) ? 2 : 0;
  if (end <= root) return path.substr(0, std::min(start, root + 1));
  return path.substr(0, end);
}

std::string fileNameOf(const std::string& path) {
  const std::size_t start = lastNameStart(path);
  // A path that ends in a separator names its folder itself.
  if (start == path.size() && start > 0 && platform::isPathSeparator(path.back())) return ".";
  return path.substr(start);
}

std::string joinPath(const std::string& directory, const std::string& name) {
  return directory + platform::kPathSeparator + name;
}

}  // namespace spoolpacer
