/*
 * Sends the platform layer's calls to the native half or to a replacement installed at run time,
 * and builds checked opens on top of the basic file calls. Each replaceable call looks up its
 * override slot anew, so installing one takes effect from the next call, and an empty slot means
 * the native implementation. The shared FileSystem methods look at a name first, then open it, and
 * compare the identity of what was opened with what was looked at. Failures of that comparison
 * travel as FileFault values in an error category of their own.
 */
#include "platform/platform.h"
#include "platform/held_directory.h"
#include "platform/native.h"
#include "platform/test_overrides.h"

#include <utility>

namespace spoolpacer::platform {

namespace {

// Function-local statics so that an override installed from another static
// initialiser (a test fixture) cannot run before these are constructed.
std::function<void(int)>& secondsOverride() {
  static std::function<void(int)> fn;
  return fn;
}
std::function<void(std::int32_t)>& millisOverride() {
  static std::function<void(std::int32_t)> fn;
  return fn;
}
std::function<std::uint64_t()>& clockOverride() {
  static std::function<std::uint64_t()> fn;
  return fn;
}

std::function<bool()>& hardLinksOverride() {
  static std::function<bool()> fn;
  return fn;
}

std::function<void(LogLevel, const std::string&)>& logOverride() {
  static std::function<void(LogLevel, const std::string&)> fn;
  return fn;
}

// Borrowed, not owned: whoever installs a file system keeps it alive until it is replaced or reset
// with nullptr.
FileSystem*& fileSystemOverride() {
  static FileSystem* files = nullptr;
  return files;
}

class FileFaultCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "spoolpacer-files"; }
  std::string message(int value) const override {
    switch (static_cast<FileFault>(value)) {
      case FileFault::nameReplaced:
        return "Its name was given to another file";
      case FileFault::inUse:
        return "File is in use by another program";
      case FileFault::openToOthers:
        return "Others may change it";
    }
    // Reached only by a value outside the cases above, since an error_code can carry any int.
    return "Unknown fault";
  }
};

}  // namespace

// Error categories compare by address, so the single static instance is what lets codes made in
// different places compare equal.
std::error_code make_error_code(FileFault fault) {
  static const FileFaultCategory category;
  return {static_cast<int>(fault), category};
}

FileHandle FileSystem::openForStatus(const std::string&) { return kNoFile; }

namespace {

// Opens for reading the file at `path` that was just looked at as `named`
// (a regular file), and proves that it is the one looked at: a name swapped
// for another file meanwhile is refused.
std::error_code openAsLookedAt(FileSystem& files, const std::string& path, const FileInfo& named,
                               FileHandle& file, FileInfo& info) {
  // Refused before anything is opened. A link looked at without being followed ends here too, as
  // its type is not regular.
  if (named.type != FileType::regular) return std::make_error_code(std::errc::permission_denied);
  FileHandle opened = kNoFile;
  if (const std::error_code error = files.openForReading(path, opened, info)) return error;
  // The info filled by the open is compared with the earlier look. On a mismatch the handle is
  // closed here and `file` stays as the caller had it, so a caller has nothing to close after an
  // error.
  if (!info.sameFileAs(named)) {
    (void)files.close(opened);
    return make_error_code(FileFault::nameReplaced);
  }
  file = opened;
  return {};
}

}  // namespace

std::error_code FileSystem::openShared(const std::string& path, FileHandle& file, FileInfo& info) {
  FileInfo named;
  if (const std::error_code error = status(path, false, named)) return error;
  return openAsLookedAt(*this, path, named, file, info);
}

// Makes a single read of at most `size` bytes. A shorter file gives a shorter text: with size 100
// and 40 bytes got, text ends up 40 long. A failed read empties it, while a failed open leaves it
// untouched.
std::error_code FileSystem::readShared(const std::string& path, std::size_t size,
                                       std::string& text) {
  FileInfo info;
  FileHandle file = kNoFile;
  if (const std::error_code error = openShared(path, file, info)) return error;
  text.assign(size, '\0');
  std::size_t got = 0;
  const std::error_code error = read(file, text.data(), size, got);
  (void)close(file);
  text.resize(error ? 0 : got);
  return error;
}

std::error_code FileSystem::openBelow(const std::string& directory, const std::string& relative,
                                      FileHandle& file, FileInfo& info) {
  // Each step looked at without following it, then the file opened and
  // proven to be the one looked at: a step swapped for a link meanwhile
  // leads to another file, which is refused.
  std::string path = directory;
  FileInfo step;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < relative.size() && !isPathSeparator(relative[end])) ++end;
    // For "a/b.txt" below "/spool", the first round takes characters 0 to 1 and looks at
    // "/spool/a", the second starts at 2 and looks at "/spool/a/b.txt".
    path = pathIn(path, std::string_view(relative).substr(start, end - start));
    if (const std::error_code error = status(path, false, step)) return error;
    if (step.type == FileType::symlink) {
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    }
    // The last step leaves before the directory check, because it is to be a file; openAsLookedAt
    // then insists on a regular one.
    if (end >= relative.size()) break;
    if (step.type != FileType::directory) return std::make_error_code(std::errc::not_a_directory);
    start = end + 1;
  }
  return openAsLookedAt(*this, path, step, file, info);
}

// This version ignores the handle and looks the entry up by its joined path.
std::error_code FileSystem::statusIn(FileHandle, const std::string& directory,
                                     std::string_view name, bool followLinks, FileInfo& info) {
  return status(pathIn(directory, name), followLinks, info);
}

// Asks the native file system even while an override is installed, since the handle is a system
// one that a replacement would not know.
std::error_code HeldDirectory::describe(FileInfo& info) const {
  if (handle == kNoFile) return std::make_error_code(std::errc::bad_file_descriptor);
  return native::fileSystem().describe(handle, info);
}

std::string pathIn(const std::string& directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path.append(directory);
  // A separator is added only where one is lacking: "/" and "a" give "/a", not "//a". An empty
  // directory gets one as well, so the result then starts with a separator.
  if (directory.empty() || !isPathSeparator(directory.back())) path.push_back(kPathSeparator);
  path.append(name);
  return path;
}

FileSystem& fileSystem() {
  return fileSystemOverride() != nullptr ? *fileSystemOverride() : native::fileSystem();
}

void overrideFileSystem(FileSystem* files) { fileSystemOverride() = files; }

void logEvent(LogLevel level, const std::string& text) {
  if (logOverride()) {
    logOverride()(level, text);
  } else {
    native::logEvent(level, text);
  }
}

void overrideLogEvent(std::function<void(LogLevel, const std::string&)> log) {
  logOverride() = std::move(log);
}

void sleepSeconds(int seconds) {
  if (secondsOverride()) {
    secondsOverride()(seconds);
  } else {
    native::sleepSeconds(seconds);
  }
}

void sleepMillis(std::int32_t millis) {
  if (millisOverride()) {
    millisOverride()(millis);
  } else {
    native::sleepMillis(millis);
  }
}

std::uint64_t systemFileTime() {
  return clockOverride() ? clockOverride()() : native::systemFileTime();
}

bool hardLinksNeedAccess() {
  return hardLinksOverride() ? hardLinksOverride()() : native::hardLinksNeedAccess();
}

// As with the other function overrides below, passing an empty function brings the native answer
// back.
void overrideHardLinksNeedAccess(std::function<bool()> answer) {
  hardLinksOverride() = std::move(answer);
}

void overrideSleepSeconds(std::function<void(int)> sleeper) {
  secondsOverride() = std::move(sleeper);
}

void overrideSleepMillis(std::function<void(std::int32_t)> sleeper) {
  millisOverride() = std::move(sleeper);
}

void overrideSystemFileTime(std::function<std::uint64_t()> clock) {
  clockOverride() = std::move(clock);
}

}  // namespace spoolpacer::platform
