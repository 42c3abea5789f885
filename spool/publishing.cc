#include "spool/publishing.h"

#include <memory>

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

// Step 4 of a move, under the lock: the body takes its name, then the
// header. Throws before the header is published, never after; a body that
// took its name is taken back first, so that no body stands alone in the
// output after a move given up (kept.bodyPublished says where it could not
// be, and the message then stays kept for the next recovery to finish).
void giveNames(MessageKind kind, KeptMessage& kept, SourceFile& header, SourceFile& body,
               const std::string& outputDirectory, Keeping& outputKeeping,
               PreparedFile& preparedHeader, PreparedFile& preparedBody,
               const std::function<void(const std::string&)>& warn) {
  const auto checkUndisturbed = [&] {
    body.checkUndisturbed();
    header.checkUndisturbed();
  };
  const PublishingLock lock(outputKeeping);
  checkUndisturbed();
  lock.check();
  // Looked at again under the lock: no other mover gives names meanwhile,
  // and consumers only take them away.
  checkNamesFree(outputDirectory, header, body, kind == MessageKind::HeaderBody, kept.bodyMayStand);
  preparedBody.publish();
  kept.bodyPublished = true;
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
    if (const std::error_code error = preparedBody.takeBack()) {
      if (warn) {
        warn("Cannot take back " + joinPath(outputDirectory, kept.bodyName) +
             ", published without its header " + kept.headerName + ": " + error.message() +
             "; the message stays kept in " + kept.directory + " and its header follows it there");
      }
    } else {
      kept.bodyPublished = false;
    }
    throw;
  }
}

}  // namespace

void publishTaken(MessageKind kind, KeptMessage& kept, SourceFile& header, SourceFile& body,
                  const std::string& outputDirectory, Keeping& outputKeeping,
                  const std::function<void()>& progress,
                  const std::function<void(const std::string&)>& warn) {
  const std::string bodyDestination = joinPath(outputDirectory, kept.bodyName);
  const std::string headerDestination = joinPath(outputDirectory, kept.headerName);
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
    giveNames(kind, kept, header, body, outputDirectory, outputKeeping, *preparedHeader,
              *preparedBody, warn);
  } catch (...) {
    if (!kept.headerPublished && !kept.bodyPublished) preparedBody->giveUp();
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
