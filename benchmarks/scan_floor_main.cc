// The least any scanner can do to know which messages of a spool are old
// enough: list the directory once and ask for each header-role file's type
// and age, one statx each, relative to the directory held open. Nothing of
// the mover is linked in; this is the floor its first cycle is measured
// against.
//
//   spoolpacer_scan_floor <input directory> [minutes]
//
// Prints how many header-role files are at least `minutes` (default 30)
// old, so that the work cannot be optimised away.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool endsWith(const char* name, std::size_t length, const char* suffix) {
  const std::size_t size = std::strlen(suffix);
  return length >= size && std::strcmp(name + length - size, suffix) == 0;
}

bool isHeaderRole(const char* name) {
  const std::size_t length = std::strlen(name);
  return endsWith(name, length, ".hdr") ||
         ((name[0] == 'q' || name[0] == 'Q') && endsWith(name, length, ".smd"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: spoolpacer_scan_floor <input directory> [minutes]\n");
    return 2;
  }
  const long minutes = argc > 2 ? std::atol(argv[2]) : 30;
  DIR* directory = ::opendir(argv[1]);
  if (directory == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const int held = ::dirfd(directory);
  const time_t now = ::time(nullptr);
  unsigned long old = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (!isHeaderRole(entry->d_name)) continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
    struct statx info {};
    if (::statx(held, entry->d_name, 0, STATX_TYPE | STATX_MTIME, &info) != 0) continue;
    if (!S_ISREG(info.stx_mode)) continue;
    if (now - info.stx_mtime.tv_sec >= minutes * 60) ++old;
  }
  ::closedir(directory);
  std::printf("%lu old enough\n", old);
  return 0;
}
