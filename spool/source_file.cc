#include "spool/source_file.h"

#include "platform/platform.h"
#include "spool/spool_errors.h"

namespace spoolpacer {

namespace {

platform::FileSystem& files() { return platform::fileSystem(); }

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

}  // namespace spoolpacer
