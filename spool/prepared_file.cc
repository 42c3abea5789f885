#include "spool/prepared_file.h"

#include <limits>
#include <utility>

#include "platform/platform.h"
#include "spool/copying.h"
#include "spool/marker_stripper.h"
#include "spool/paths.h"
#include "spool/spool_errors.h"
#include "spool/temporary.h"

namespace spoolpacer {

namespace {

platform::FileSystem& files() { return platform::fileSystem(); }

void report(const std::function<void()>& progress) {
  if (progress) progress();
}

// The file published as `identity` under `destination`, moved out of that
// name (unless it is another file now) and removed.
std::error_code takeBackFrom(const std::string& destination, const platform::FileInfo& identity) {
  const std::string aside = temporaryIn(directoryOf(destination));
  if (const std::error_code error = files().renameIfSame(destination, identity, aside)) {
    // Gone already (a consumer took it): nothing stands alone.
    return error == std::errc::no_such_file_or_directory ? std::error_code{} : error;
  }
  (void)files().remove(aside);
  return {};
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

  void publish() override {
    published = identity();
    temporary.renameTo(destination);
  }
  std::error_code takeBack() override { return takeBackFrom(destination, published); }
  platform::FileInfo identity() const override {
    platform::FileInfo info;
    (void)files().describe(temporary.file, info);
    return info;
  }

 private:
  Temporary temporary;
  std::string destination;
  platform::FileInfo published;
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
  std::error_code takeBack() override {
    const std::error_code error = takeBackFrom(destination, source.info());
    if (!error) giveUp();
    return error;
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

}  // namespace spoolpacer
