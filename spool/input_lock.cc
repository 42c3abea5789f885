#include "spool/input_lock.h"

#include <stdexcept>
#include <system_error>

#include "platform/platform.h"
#include "spool/publisher.h"

namespace spoolpacer {

InputLock::~InputLock() { platform::unlockFile(lock); }

void InputLock::hold(const std::string& directory, const std::string& keeping) {
  if (lock != platform::kNoFile && locked == keeping) return;
  platform::FileHandle fresh = platform::kNoFile;
  const std::error_code error = platform::lockFile(joinPath(keeping, kInputLockName), 0, fresh);
  if (error == std::errc::resource_unavailable_try_again) {
    throw std::runtime_error("Input directory is in use by another spoolpacer: " + directory);
  }
  if (error) throw std::system_error(error, "Cannot lock input directory " + directory);
  platform::unlockFile(lock);
  lock = fresh;
  locked = keeping;
}

}  // namespace spoolpacer
