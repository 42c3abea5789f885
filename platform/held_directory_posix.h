// Where the POSIX file system looks a path up: through a held directory
// (held_directory.h) when the path is at or below one, else as given.
// Used by every call of platform_posix.cc and access_posix.cc that takes a
// path.
#ifndef SPOOLPACER_PLATFORM_HELD_DIRECTORY_POSIX_H_
#define SPOOLPACER_PLATFORM_HELD_DIRECTORY_POSIX_H_

#include <string>
#include <system_error>

namespace spoolpacer::platform::posix {

// `path` as a directory descriptor and a name in it, for the *at calls:
// AT_FDCWD and the path itself, or a held directory (or one below it,
// opened without following a link at any step) and the last name, "." for
// the held directory itself. Where a step below a held directory cannot be
// opened, error() says why, and the calls fail with it.
class Located {
 public:
  explicit Located(const std::string& path);
  ~Located();
  Located(const Located&) = delete;
  Located& operator=(const Located&) = delete;

  int directory() const { return at; }
  const char* name() const { return leaf.c_str(); }
  const std::error_code& error() const { return failure; }
  // Whether it leads through a held directory.
  bool held() const { return throughHeld; }

 private:
  int at;
  int opened = -1;
  bool throughHeld = false;
  std::string leaf;
  std::error_code failure;
};

}  // namespace spoolpacer::platform::posix

#endif  // SPOOLPACER_PLATFORM_HELD_DIRECTORY_POSIX_H_
