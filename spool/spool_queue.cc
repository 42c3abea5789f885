#include "spool/spool_queue.h"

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

bool startsWithQ(std::string_view name) { return name.front() == 'q' || name.front() == 'Q'; }

// Records between two progress calls in a long listing.
constexpr std::size_t kProgressEvery = 1000;

}  // namespace

void SpoolQueue::list(const std::string& directory, const std::function<void()>& progress,
                      const std::function<void(const std::string&)>& warn) {
  clear(directory);
  const std::error_code error = platform::listDirectory(directory, [&](std::string_view name,
                                                                       platform::EntryType type) {
    // The name decides first, and the type comes from the listing, so
    // that in a spool of many thousand files only a link, or an entry
    // on a file system that reports no types, costs a status query here.
    if (!name.ends_with(kHdrSuffix) && !(name.ends_with(kSmdSuffix) && startsWithQ(name))) {
      if (name.starts_with(kRetiringPrefix)) retiring.emplace_back(name);
      return;
    }
    if (type == platform::EntryType::directory || type == platform::EntryType::other) return;
    if (progress && size() % kProgressEvery == 0) progress();
    if (type != platform::EntryType::regular) {
      const std::string path = pathOf(name);
      platform::FileInfo target;
      const std::error_code statusError = platform::fileSystem().status(path, true, target);
      const bool gone = statusError == std::errc::no_such_file_or_directory ||
                        statusError == std::errc::not_a_directory;
      if (statusError && !gone) {
        // One bad link must not stop the listing, and with it all mail.
        warn("skipped message " + path + ": Cannot read " + path + ": " + statusError.message());
        return;
      }
      // A link whose target is missing starts no message (yet).
      if (statusError || target.type != platform::FileType::regular) return;
    }
    add(name);
  });
  if (error) {
    throw std::system_error(error, "Cannot list input directory " + directory);
  }
}

std::string SpoolQueue::pathOf(std::string_view name) const { return platform::pathIn(base, name); }

}  // namespace spoolpacer
