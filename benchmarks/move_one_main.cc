// Moves one message pair and exits, so that an outside tool can measure the
// process's peak memory.
//   spoolpacer_move_one <header-role file> <output directory>
// With --publish-only, publishes the pair without removing its sources and
// prints the disk space that took: the most a move ever holds at once.
#include <sys/statvfs.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <string_view>

#include "spool/publisher.h"
#include "spool/spool_message.h"

namespace {

std::uint64_t freeBytes(const char* directory) {
  struct statvfs about {};
  if (::statvfs(directory, &about) != 0) return 0;
  return static_cast<std::uint64_t>(about.f_bfree) * about.f_frsize;
}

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
    const std::uint64_t before = freeBytes(argv[2]);
    spoolpacer::SourceFile header(message.getHeaderPath());
    spoolpacer::SourceFile body(message.getBodyPath());
    message.writeTo(argv[2], header, body);
    std::cout << static_cast<std::int64_t>(before - freeBytes(argv[2])) << "\n";
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
