#include "spool/input_lock.h"

#include <stdexcept>
#include <system_error>

#include "platform/platform.h"

namespace spoolpacer {

InputLock::~InputLock() { platform::releaseDirectory(lock); }

void InputLock::hold(const std::string& directory, const platform::FileInfo& current) {
  if (lock != platform::kNoFile && locked.sameFileAs(current)) return;
  platform::FileHandle fresh = platform::kNoFile;
  platform::FileInfo freshInfo;
  const std::error_code error = platform::lockDirectory(directory, fresh, freshInfo);
  if (error == std::errc::resource_unavailable_try_again) {
    throw std::runtime_error("Input directory is in use by another spoolpacer: " + directory);
  }
  if (error) throw std::system_error(error, "Cannot lock input directory " + directory);
  platform::releaseDirectory(lock);
  lock = fresh;
  locked = freshInfo;
}

}  // namespace spoolpacer
