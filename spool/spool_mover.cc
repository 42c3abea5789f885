#include "spool/spool_mover.h"

#include <iostream>
#include <utility>

#include <boost/filesystem.hpp>

#include "timing/sleeper.h"

namespace fs = boost::filesystem;

namespace spoolpacer {

SpoolMover::SpoolMover(Options options) : options(std::move(options)) {}

void SpoolMover::scan() {
  const fs::path directory(options.inputDirectory);
  // A missing or unmounted input directory is a passing condition, not an
  // error: keep the last queue and look again next minute.
  if (!fs::is_directory(fs::status(directory))) return;

  queue.clear();
  for (fs::directory_iterator it(directory), end; it != end; ++it) {
    const fs::path& entry = it->path();
    if (!fs::is_regular_file(fs::status(entry))) continue;
    SpoolMessage message(entry.string());
    if (message.isMessage()) queue.push_back(std::move(message));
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
