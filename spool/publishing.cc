#include "spool/publishing.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "spool/examination.h"
#include "spool/paths.h"
#include "spool/prepared_file.h"
#include "spool/publishing_lock.h"
#include "spool/spool_errors.h"
#include "spool/temporary.h"

namespace spoolpacer {

namespace {

platform::FileSystem& files() { return platform::fileSystem(); }

// The header's place in the output, held from before the body is published
// until the header takes it: a message replaces both its output files or
// neither, since a new body under an old header would be another message's.
struct HeaderSlot {
  explicit HeaderSlot(const std::string& destination) {
    if (const std::error_code error = platform::holdReplaceable(destination, hold)) {
      throw UnpublishedFile(error, "Cannot replace " + destination);
    }
  }
  ~HeaderSlot() { platform::releaseHold(hold); }
  HeaderSlot(const HeaderSlot&) = delete;
  HeaderSlot& operator=(const HeaderSlot&) = delete;

  platform::FileHandle hold = platform::kNoFile;
};

// The earlier headers in the output that own the body's name (qX.smd and
// QX.smd alike own dX.smd), set aside under temporary names while the new
// pair takes its names, so that a reader never sees one of them with the
// new body; put back where the move is given up, removed once the new
// header is published. (Whatever else stands there, a directory say, makes
// the header's own rename fail with the system's reason.)
class EarlierHeaders {
 public:
  EarlierHeaders(const std::string& outputDirectory, const KeptMessage& kept) {
    for (const std::string& name : headerNamesFor(kept.bodyName)) {
      const std::string path = joinPath(outputDirectory, name);
      platform::FileInfo old;
      if (files().status(path, false, old) ||
          (old.type != platform::FileType::regular && old.type != platform::FileType::symlink)) {
        continue;
      }
      // Two spellings of one entry where the file system folds case.
      if (std::any_of(asides.begin(), asides.end(),
                      [&](const Aside& a) { return a.old.sameFileAs(old); })) {
        continue;
      }
      if (name != kept.headerName && !platform::hasEntryNamed(outputDirectory, name)) continue;
      Aside aside{path, temporaryIn(outputDirectory), old};
      if (const std::error_code error = files().renameIfSame(path, old, aside.path)) {
        restore();
        throw UnpublishedFile(error, "Cannot replace " + path);
      }
      asides.push_back(aside);
    }
  }

  // Back under their names: the old pair is whole again.
  void restore() {
    for (const Aside& aside : asides) (void)files().renameIfSame(aside.path, aside.old, aside.name);
  }
  // Gone, with whatever held the header's place.
  void drop(HeaderSlot& slot) {
    if (slot.hold != platform::kNoFile) (void)platform::removeHeld(slot.hold);
    for (const Aside& aside : asides) (void)files().remove(aside.path);
  }

 private:
  struct Aside {
    std::string name;
    std::string path;
    platform::FileInfo old;
  };
  std::vector<Aside> asides;
};

// Step 4 of a move, under the lock: the body takes its name, then the
// header. Throws before the header is published, never after.
void giveNames(KeptMessage& kept, SourceFile& header, SourceFile& body,
               const std::string& outputDirectory, Keeping& outputKeeping, HeaderSlot& slot,
               PreparedFile& preparedHeader, PreparedFile& preparedBody) {
  const auto checkUndisturbed = [&] {
    body.checkUndisturbed();
    header.checkUndisturbed();
  };
  const PublishingLock lock(outputKeeping);
  checkUndisturbed();
  lock.check();
  EarlierHeaders earlier(outputDirectory, kept);
  try {
    lock.check();
    preparedBody.publish();
  } catch (const UnpublishedFile&) {
    earlier.restore();
    throw;
  }
  try {
    // A writer that arrived meanwhile (through another name of a source)
    // is still waiting for the sources to be closed: up to the header's
    // rename the move is given up, its writes kept for the next.
    checkUndisturbed();
    // A reader may open the body as soon as the header appears; on
    // Windows the handle that kept writers away would refuse it.
    body.letReadersIn();
    lock.check();
    preparedHeader.publish();
    kept.headerPublished = true;
  } catch (...) {
    earlier.drop(slot);
    throw;
  }
  earlier.drop(slot);
}

}  // namespace

void publishTaken(MessageKind kind, KeptMessage& kept, SourceFile& header, SourceFile& body,
                  const std::string& outputDirectory, Keeping& outputKeeping,
                  const std::function<void()>& progress,
                  const std::function<void(const std::string&)>& warn) {
  const std::string bodyDestination = joinPath(outputDirectory, kept.bodyName);
  const std::string headerDestination = joinPath(outputDirectory, kept.headerName);
  HeaderSlot slot(headerDestination);
  // Step 3: both files made ready before either takes its name, so that a
  // writer turning up, a full disk or a failing copy gives the message up
  // whole. Between the two renames, a reader sees at most a body without
  // its header, which it does not take.
  const std::unique_ptr<PreparedFile> preparedBody = prepareBody(
      body, outputDirectory, bodyDestination,
      [&] {
        checkRoom(outputDirectory, bodyDestination, body, header, kind == MessageKind::HeaderBody,
                  true);
      },
      progress);
  try {
    const std::unique_ptr<PreparedFile> preparedHeader = prepare(
        header, outputDirectory, headerDestination, kind == MessageKind::HeaderBody, progress);
    body.checkUndisturbed();
    header.checkUndisturbed();
    markPublishing(kept, preparedHeader->identity());
    giveNames(kept, header, body, outputDirectory, outputKeeping, slot, *preparedHeader,
              *preparedBody);
  } catch (...) {
    if (!kept.headerPublished) preparedBody->giveUp();
    throw;
  }
  // Published: from here on nothing ends the run or publishes it again.
  // The renames live in the directory; until it is synced a power loss
  // could undo them, and the record stays "publishing" so that the next
  // recovery looks for the header before it drops anything.
  if (const std::error_code error = files().syncDirectory(outputDirectory)) {
    if (warn) warn("Cannot sync output directory " + outputDirectory + ": " + error.message());
    return;
  }
  markPublished(kept);
}

}  // namespace spoolpacer
