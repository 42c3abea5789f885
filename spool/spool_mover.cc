#include "spool/spool_mover.h"

#include <iostream>
#include <utility>

#include <boost/filesystem.hpp>

#include "platform/platform.h"
#include "timing/sleeper.h"

namespace fs = boost::filesystem;

namespace spoolpacer {

namespace {

bool startsWithQ(std::string_view name) { return name.front() == 'q' || name.front() == 'Q'; }

}  // namespace

SpoolMover::SpoolMover(Options options) : options(std::move(options)) {}

void SpoolMover::scan() {
  const fs::path directory(options.inputDirectory);
  // A missing or unmounted input directory is a passing condition, not an
  // error: keep the last queue and look again next minute.
  if (!fs::is_directory(fs::status(directory))) return;

  queue.clear();
  const std::string& base = options.inputDirectory;
  const char separator = static_cast<char>(fs::path::preferred_separator);
  const bool needsSeparator = !base.ends_with('/') && !base.ends_with(separator);
  std::string path;
  const std::error_code error =
      platform::listDirectory(base, [&](std::string_view name, platform::EntryType type) {
        // The name decides first, and the type comes from the listing, so
        // that in a spool of many thousand files only a link, or an entry
        // on a file system that reports no types, costs a status query here.
        if (!name.ends_with(kHdrSuffix) && !(name.ends_with(kSmdSuffix) && startsWithQ(name))) {
          return;
        }
        if (type == platform::EntryType::directory || type == platform::EntryType::other) return;
        path.assign(base);
        if (needsSeparator) path.push_back(separator);
        path.append(name);
        SpoolMessage message(path);
        if (!message.isMessage()) return;
        if (type != platform::EntryType::regular && !fs::is_regular_file(fs::status(path))) return;
        queue.push_back(std::move(message));
      });
  if (error) {
    throw fs::filesystem_error(
        "Cannot list the input directory", directory,
        boost::system::error_code(error.value(), boost::system::generic_category()));
  }
}

void SpoolMover::processQueue() {
  // Every age is tested before the first move, so what a cycle moves is
  // decided at its start; whatever ripens during the moves waits a cycle.
  std::vector<SpoolMessage> eligible;
  for (const SpoolMessage& message : queue) {
    if (message.isEligible(options.delay)) eligible.push_back(message);
  }

  const Sleeper pause(paceMillis(static_cast<std::int32_t>(eligible.size())));
  unsigned long moved = 0;
  for (SpoolMessage& message : eligible) {
    try {
      moveMessage(message);
    } catch (const UnreadableFile& error) {
      // One unreadable pair (a body not yet written, an orphan header) must
      // not hold up the rest of the mail, and nothing of it was touched.
      std::cerr << "Warning: skipped message " << message.getHeaderPath() << ": " << error.what()
                << std::endl;
      continue;
    }
    ++moved;
    pause.sleep();
  }

  if (eligible.empty()) {
    std::cout << "Queue: " << queue.size() << ", none eligible." << std::endl;
  } else {
    std::cout << "Queue: " << queue.size() << " Processed: " << moved << std::endl;
  }
}

void SpoolMover::moveMessage(SpoolMessage& message) { message.moveTo(options.outputDirectory); }

std::int32_t paceMillis(std::int32_t eligibleCount) {
  const std::int32_t quotient = eligibleCount / 59000;
  return quotient <= 999 ? 1000 : quotient;
}

}  // namespace spoolpacer
