#include "spool/spool_queue.h"

#include <algorithm>

#include "platform/platform.h"
#include "spool/earlier_release.h"

namespace spoolpacer {

void SpoolQueue::clear(const std::string& directory) {
  base = directory;
  names.clear();
  entries.clear();
  retiring.clear();
}

void SpoolQueue::add(std::string_view name) {
  entries.push_back(Entry{static_cast<std::uint64_t>(names.size()) << 16 |
                          static_cast<std::uint64_t>(name.size() & 0xFFFF)});
  names.append(name);
}

namespace {

// Records between two progress calls in a long listing.
constexpr std::size_t kProgressEvery = 1000;

}  // namespace

void SpoolQueue::list(const std::string& directory, const std::function<void()>& progress,
                      const std::function<void(const std::string&)>& warn,
                      const std::function<void(std::string_view, platform::EntryType)>& elsewhere) {
  clear(directory);
  const std::error_code error =
      platform::listDirectory(directory, [&](std::string_view name, platform::EntryType type) {
        if (!isHeaderRoleName(name)) {
          if (name.starts_with(kRetiringPrefix)) retiring.emplace_back(name);
          if (elsewhere) elsewhere(name, type);
          return;
        }
        if (progress && size() % kProgressEvery == 0) progress();
        if (startsMessage(name, type, warn)) {
          add(name);
        } else if (elsewhere) {
          elsewhere(name, type);
        }
      });
  if (error) {
    throw std::system_error(error, "Cannot list input directory " + directory);
  }
}

bool SpoolQueue::startsMessage(std::string_view name, platform::EntryType type,
                               const std::function<void(const std::string&)>& warn) const {
  // The name decided first, and the type comes from the listing, so that
  // in a spool of many thousand files only a link, or an entry on a file
  // system that reports no types, costs a status query here.
  if (type == platform::EntryType::directory || type == platform::EntryType::other) return false;
  if (type == platform::EntryType::regular) return true;
  const std::string path = pathOf(name);
  platform::FileInfo target;
  const std::error_code statusError = platform::fileSystem().status(path, true, target);
  const bool gone = statusError == std::errc::no_such_file_or_directory ||
                    statusError == std::errc::not_a_directory;
  if (statusError && !gone) {
    // One bad link must not stop the listing, and with it all mail.
    warn("skipped message " + path + ": Cannot read " + path + ": " + statusError.message());
    return false;
  }
  // A link whose target is missing starts no message (yet).
  return !statusError && target.type == platform::FileType::regular;
}

void SpoolQueue::recheck(const std::vector<std::string>& touched) {
  if (touched.empty()) return;
  std::vector<std::string> checked = touched;
  std::sort(checked.begin(), checked.end());
  checked.erase(std::unique(checked.begin(), checked.end()), checked.end());
  const auto isChecked = [&](std::string_view name) {
    return std::binary_search(checked.begin(), checked.end(), name,
                              [](std::string_view a, std::string_view b) { return a < b; });
  };
  // Rare (a start after a crash), so the queue is simply written anew.
  std::string oldNames;
  std::vector<Entry> oldEntries;
  oldNames.swap(names);
  oldEntries.swap(entries);
  for (const Entry& entry : oldEntries) {
    const std::string_view name = std::string_view(oldNames).substr(entry.offset(), entry.length());
    if (!isChecked(name)) add(name);
  }
  for (const std::string& name : checked) {
    if (isHeaderRoleName(name) &&
        startsMessage(name, platform::EntryType::unknown, [](const std::string&) {})) {
      add(name);
    }
  }
}

std::string SpoolQueue::pathOf(std::string_view name) const { return platform::pathIn(base, name); }

}  // namespace spoolpacer
