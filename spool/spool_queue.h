// SpoolQueue: the messages one scan found in the input directory, in the
// order the listing gave them. A backlog may hold millions, so an entry
// keeps only its header-role file's name, once, in storage the whole queue
// shares: 8 bytes and the name. A message's paths are made only when it is
// asked for, as a SpoolMessage.
#ifndef SPOOLPACER_SPOOL_SPOOL_QUEUE_H_
#define SPOOLPACER_SPOOL_SPOOL_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/platform.h"
#include "spool/spool_message.h"

namespace spoolpacer {

// A directory held open for looking names up in it
// (platform::FileSystem::statusIn) rather than walking its whole path again
// for each: the input, for the ages of a whole queue.
struct OpenDirectory {
  OpenDirectory(platform::FileSystem& files, const std::string& directory)
      : files(files), handle(files.openForStatus(directory)) {}
  ~OpenDirectory() {
    if (handle != platform::kNoFile) (void)files.close(handle);
  }
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;

  platform::FileSystem& files;
  const platform::FileHandle handle;
};

class SpoolQueue {
 public:
  // Empties the queue, for the directory whose entries `add` will name.
  // The storage stays, so that the next scan of a spool as large fills it
  // without growing it again.
  void clear(const std::string& directory);

  // Queues `name`, a header-role file of the directory.
  void add(std::string_view name);

  // Fills the queue with the header-role files listed in `directory`: the
  // regular files, and links to regular files, whose names make them one.
  // `progress` is called now and then through a long listing; `warn` is
  // told of a link that cannot be followed, which starts no message.
  // `elsewhere`, where given, is told of every other entry, as listed, so
  // that one listing serves whoever looks for those too (the keepings, the
  // bodies without a header).
  // Throws std::system_error when the directory cannot be listed.
  void list(const std::string& directory, const std::function<void()>& progress,
            const std::function<void(const std::string&)>& warn,
            const std::function<void(std::string_view, platform::EntryType)>& elsewhere = {});

  // Brings the entries of `touched` up to date with the directory as it is
  // now, after others renamed them since list() (put back, or removed):
  // each is queued, once, where it names a header-role file there now, and
  // otherwise not.
  void recheck(const std::vector<std::string>& touched);

  std::size_t size() const { return entries.size(); }

  // The names the last list() saw that an earlier release gave files it was
  // removing (see earlier_release.h): rare, and only ever a few.
  const std::vector<std::string>& retiringNames() const { return retiring; }

  // The header-role file's name, valid until the queue next changes.
  std::string_view nameAt(std::size_t index) const {
    const Entry& entry = entries[index];
    return std::string_view(names).substr(entry.offset(), entry.length());
  }
  // Its path (platform::pathIn).
  std::string headerPathAt(std::size_t index) const { return pathOf(nameAt(index)); }
  // The path of `name` in the directory.
  std::string pathOf(std::string_view name) const;
  // The message, its paths made now.
  SpoolMessage at(std::size_t index) const { return SpoolMessage(headerPathAt(index)); }
  SpoolMessage back() const { return at(size() - 1); }

  const std::string& directory() const { return base; }

  // Walks the queue as messages, each made as it is reached.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = SpoolMessage;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = SpoolMessage;

    Iterator(const SpoolQueue& queue, std::size_t index) : queue(&queue), index(index) {}
    SpoolMessage operator*() const { return queue->at(index); }
    Iterator& operator++() {
      ++index;
      return *this;
    }
    bool operator==(const Iterator& other) const { return index == other.index; }

   private:
    const SpoolQueue* queue;
    std::size_t index;
  };
  Iterator begin() const { return Iterator(*this, 0); }
  Iterator end() const { return Iterator(*this, size()); }

 private:
  // The name's offset into `names` above, its length in the low 16 bits
  // (a name is at most 3 bytes for each of 255 UTF-16 units).
  struct Entry {
    std::uint64_t packed;
    std::size_t offset() const { return static_cast<std::size_t>(packed >> 16); }
    std::size_t length() const { return static_cast<std::size_t>(packed & 0xFFFF); }
  };
  static_assert(sizeof(Entry) == 8);

  // Whether `name`, a header-role file's, listed as `type`, starts a
  // message; `warn` is told of a link that cannot be followed.
  bool startsMessage(std::string_view name, platform::EntryType type,
                     const std::function<void(const std::string&)>& warn) const;

  std::string base;
  std::string names;
  std::vector<Entry> entries;
  std::vector<std::string> retiring;
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_SPOOL_QUEUE_H_
