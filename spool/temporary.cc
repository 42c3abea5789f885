/*
 * Makes names for temporaries from a tag fixed once per process and a counter that moves on with
 * each call, and clears out leftovers. The sweep finds its candidates by the same prefix and
 * suffix that temporaryIn puts around the unique name, so both must keep using the same two
 * constants.
 */
#include "spool/temporary.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "spool/paths.h"

namespace spoolpacer {

namespace {

constexpr std::string_view kTemporaryPrefix = ".spoolpacer-";
constexpr std::string_view kTemporarySuffix = ".tmp";

platform::FileSystem& files() { return platform::fileSystem(); }

}  // namespace

std::string uniqueName() {
  static std::atomic<std::uint64_t> counter{0};
  // Built on the first call, while other threads wait for it; after that the atomic counter alone
  // keeps their names apart.
  static const std::string tag = [] {
    std::string host;
    // At most 32 bytes of the host name are kept, and a dot or separator becomes an underscore:
    // "mx.1" gives "mx_1".
    for (const char c : platform::hostName().substr(0, 32)) {
      const bool plain =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      host.push_back(plain ? c : '_');
    }
    std::random_device entropy;
    const std::uint64_t random =
        (std::uint64_t{entropy()} << 32) ^ entropy() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Sixteen hex digits, zero-padded, and the terminating null.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
    return (host.empty() ? std::string("host") : host) + "-" +
           std::to_string(platform::currentProcessId()) + "-" + hex;
  }();
  return tag + "-" + std::to_string(++counter);
}

std::string temporaryIn(const std::string& directory) {
  return joinPath(directory,
                  std::string(kTemporaryPrefix) + uniqueName() + std::string(kTemporarySuffix));
}

void sweepLeftoverTemporaries(const std::string& directory) {
  // Collected first, so that nothing is removed while the directory is still being walked.
  std::vector<std::string> candidates;
  (void)platform::listDirectory(directory, [&](std::string_view name, platform::EntryType) {
    if (name.starts_with(kTemporaryPrefix) && name.ends_with(kTemporarySuffix)) {
      candidates.emplace_back(name);
    }
  });
  // Whose a temporary is, the name cannot prove: a writer holds its file
  // while writing, and only what nobody holds is removed.
  for (const std::string& name : candidates) {
    (void)files().removeAbandoned(joinPath(directory, name));
  }
}

}  // namespace spoolpacer
