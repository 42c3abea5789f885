#include "platform/platform.h"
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
    }
    return "Unknown fault";
  }
};

}  // namespace

std::error_code make_error_code(FileFault fault) {
  static const FileFaultCategory category;
  return {static_cast<int>(fault), category};
}

FileHandle FileSystem::openForStatus(const std::string&) { return kNoFile; }

std::error_code FileSystem::statusIn(FileHandle, const std::string& directory,
                                     std::string_view name, bool followLinks, FileInfo& info) {
  return status(pathIn(directory, name), followLinks, info);
}

std::string pathIn(const std::string& directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path.append(directory);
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
