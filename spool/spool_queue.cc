#include "spool/spool_queue.h"

#include "platform/platform.h"

namespace spoolpacer {

void SpoolQueue::clear(const std::string& directory) {
  base = directory;
  names.clear();
  entries.clear();
}

void SpoolQueue::add(std::string_view name) {
  entries.push_back(Entry{static_cast<std::uint64_t>(names.size()) << 16 |
                          static_cast<std::uint64_t>(name.size() & 0xFFFF)});
  names.append(name);
}

std::string SpoolQueue::pathOf(std::string_view name) const { return platform::pathIn(base, name); }

}  // namespace spoolpacer
