// Moves one message pair and exits, so that an outside tool can measure the
// process's peak memory.
//   spoolpacer_move_one <header-role file> <output directory>
// With --publish-only, prints the disk space the move took once the pair was
// published, before the mover dropped what it kept of it: the most a move
// ever holds at once.
#include <sys/statvfs.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "../tests/forwarding_file_system.h"
#include "spool/keeping.h"
#include "spool/paths.h"
#include "spool/spool_message.h"

namespace {

std::uint64_t freeBytes(const char* directory) {
  struct statvfs about {};
  if (::statvfs(directory, &about) != 0) return 0;
  return static_cast<std::uint64_t>(about.f_bfree) * about.f_frsize;
}

// Measures the free space from the moment the message is taken (the
// mover's keepings are made by then, once for a mover's life) to the moment
// the first file of the message leaves the keeping: everything is published
// then, and nothing dropped yet.
class Measuring : public spoolpacer::testing::ForwardingFileSystem {
 public:
  Measuring(std::string output, std::string header)
      : output(std::move(output)), header(std::move(header)) {}
  std::error_code moveOpen(FileHandle file, const std::string& from,
                           const std::string& to) override {
    if (!before) before = freeBytes(output.c_str());
    return real.moveOpen(file, from, to);
  }
  std::error_code remove(const std::string& path) override {
    if (before && !taken && path.find(spoolpacer::kKeepingPrefix) != std::string::npos &&
        spoolpacer::fileNameOf(path) == header) {
      taken = static_cast<std::int64_t>(*before - freeBytes(output.c_str()));
    }
    return real.remove(path);
  }

  std::string output;
  std::string header;
  std::optional<std::uint64_t> before;
  std::optional<std::int64_t> taken;
};

}  // namespace

int main(int argc, char** argv) {
  const bool publishOnly = argc == 4 && std::string_view(argv[3]) == "--publish-only";
  if (argc != 3 && !publishOnly) {
    std::cerr << "usage: spoolpacer_move_one <header-role file> <output directory> "
                 "[--publish-only]\n";
    return 2;
  }
  try {
    const spoolpacer::SpoolMessage message(argv[1]);
    if (!publishOnly) {
      message.moveTo(argv[2]);
      return 0;
    }
    Measuring files(argv[2], spoolpacer::fileNameOf(message.getHeaderPath()));
    message.moveTo(argv[2]);
    if (!files.taken) {
      std::cerr << "the move dropped nothing\n";
      return 1;
    }
    std::cout << *files.taken << "\n";
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
