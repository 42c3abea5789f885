#include "spool/publisher.h"

#include <atomic>
#include <charconv>
#include <optional>
#include <utility>

#include <boost/filesystem.hpp>

#include "platform/platform.h"
#include "spool/marker_stripper.h"
#include "spool/spool_errors.h"

namespace spoolpacer {

namespace {

constexpr std::string_view kTemporaryPrefix = ".spoolpacer-";
constexpr std::string_view kTemporarySuffix = ".tmp";

// Big enough that a read or write costs little per byte, small enough that
// a move's memory does not depend on the message.
constexpr std::size_t kChunkBytes = 1 << 20;
// The kernel copies this much per call, so a huge body still comes back to
// us now and then.
constexpr std::size_t kKernelCopyBytes = 64 << 20;

platform::FileSystem& files() { return platform::fileSystem(); }

[[noreturn]] void throwUnreadable(std::error_code error, const std::string& path) {
  throw UnreadableFile(error, "Cannot read " + path);
}

// The temporary being written, removed again unless it was renamed.
class Temporary {
 public:
  explicit Temporary(const std::string& directory) {
    // A name taken by anything else (a crash leftover of ours that a sweep
    // has not reached, a squatter) is passed over, never reused.
    for (int attempt = 0;; ++attempt) {
      path = temporaryIn(directory);
      const std::error_code error = files().createExclusive(path, file);
      if (!error) return;
      if (error != std::errc::file_exists || attempt == 9) {
        throw UnpublishedFile(error, "Cannot write " + path);
      }
    }
  }
  ~Temporary() {
    if (file != platform::kNoFile) (void)files().close(file);
    if (!renamed) (void)files().remove(path);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  void write(const char* data, std::size_t size) { check(files().write(file, data, size)); }
  void check(std::error_code error) const {
    if (error) throw UnpublishedFile(error, "Cannot write " + path);
  }
  // Owner and permissions, then the contents made durable, then closed.
  void seal(const platform::FileInfo& source) {
    check(files().keepOwnerAndPermissions(file, source));
    check(files().syncFile(file));
    const platform::FileHandle closing = std::exchange(file, platform::kNoFile);
    check(files().close(closing));
  }
  void renameTo(const std::string& destination) {
    if (const std::error_code error = files().rename(path, destination)) {
      throw UnpublishedFile(error, "Cannot rename " + path + " to " + destination);
    }
    renamed = true;
  }

  std::string path;
  platform::FileHandle file = platform::kNoFile;

 private:
  bool renamed = false;
};

// Reads and writes through one buffer. Returns the bytes read.
std::uint64_t copyThroughBuffer(SourceFile& source, Temporary& target,
                                std::optional<MarkerStripper> stripper) {
  ByteBuffer chunk(kChunkBytes);
  ByteBuffer kept;
  std::uint64_t total = 0;
  for (;;) {
    std::size_t got = 0;
    if (const std::error_code error =
            files().read(source.handle(), chunk.data(), chunk.size(), got)) {
      throwUnreadable(error, source.path());
    }
    if (got == 0) break;
    total += got;
    if (stripper) {
      kept.clear();
      stripper->feed(chunk.data(), got, kept);
      target.write(kept.data(), kept.size());
    } else {
      target.write(chunk.data(), got);
    }
  }
  if (stripper) {
    kept.clear();
    stripper->finish(kept);
    target.write(kept.data(), kept.size());
  }
  return total;
}

// Lets the kernel copy where it can, which also lets file systems that
// support it share the blocks instead of copying them.
std::uint64_t copyInKernel(SourceFile& source, Temporary& target) {
  std::uint64_t total = 0;
  for (;;) {
    std::size_t copied = 0;
    const std::error_code error =
        files().copy(source.handle(), target.file, kKernelCopyBytes, copied);
    if (error == std::errc::not_supported ||
        (!error && copied == 0 && total < source.info().size)) {
      // Not possible here, or the kernel stopped short of the size: the
      // plain copy goes on from where the kernel left both files, and tells
      // a real end of file from a refusal.
      return total + copyThroughBuffer(source, target, std::nullopt);
    }
    if (error) {
      // The kernel does not say which side failed; the target's reasons are
      // by far the likelier (a full disk), and the source is read again
      // whole on the next attempt anyway.
      target.check(error);
    }
    if (copied == 0) return total;
    total += copied;
  }
}

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

SourceFile::SourceFile(std::string path) : filePath(std::move(path)) {
  if (const std::error_code error = files().status(filePath, false, entryInfo)) {
    throwUnreadable(error, filePath);
  }
  if (const std::error_code error = files().openForReading(filePath, file, opened)) {
    throwUnreadable(error, filePath);
  }
  // The entry looked at and the file opened must agree, or someone swapped
  // the entry in between: a link is judged by its owner against what was
  // actually opened, anything else must be the very file looked at.
  const bool linkOk =
      entryInfo.type == platform::FileType::symlink && entryInfo.owner == opened.owner;
  const bool fileOk = entryInfo.type != platform::FileType::symlink && entryInfo.sameFileAs(opened);
  std::error_code fault;
  if (!linkOk && !fileOk) {
    fault = SpoolFault::linkOwnerDiffers;
  } else if (opened.type == platform::FileType::directory) {
    fault = std::make_error_code(std::errc::is_a_directory);
  } else if (opened.type != platform::FileType::regular) {
    fault = SpoolFault::notRegularFile;
  }
  if (fault) {
    (void)files().close(std::exchange(file, platform::kNoFile));
    throwUnreadable(fault, filePath);
  }
}

SourceFile::~SourceFile() {
  if (file != platform::kNoFile) (void)files().close(file);
}

bool SourceFile::readWhole(std::size_t limit, ByteBuffer& bytes) {
  bytes.clear();
  if (opened.size > limit) return false;
  ByteBuffer chunk(limit + 1 < kChunkBytes ? limit + 1 : kChunkBytes);
  for (;;) {
    std::size_t got = 0;
    if (const std::error_code error = files().read(file, chunk.data(), chunk.size(), got)) {
      throwUnreadable(error, filePath);
    }
    if (got == 0) return true;
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + got);
    if (bytes.size() > limit) return false;
  }
}

void publish(SourceFile& source, const std::string& outputDirectory, const std::string& destination,
             bool stripMarker) {
  Temporary temporary(outputDirectory);
  const std::uint64_t read = stripMarker ? copyThroughBuffer(source, temporary, MarkerStripper())
                                         : copyInKernel(source, temporary);
  // A file cut short under us (a writer truncating it) must not be
  // published as if it were whole.
  if (read < source.info().size) throwUnreadable(SpoolFault::shrank, source.path());
  temporary.seal(source.info());
  temporary.renameTo(destination);
}

std::string temporaryIn(const std::string& directory) {
  static std::atomic<std::uint64_t> counter{0};
  return joinPath(directory, std::string(kTemporaryPrefix) +
                                 std::to_string(platform::currentProcessId()) + "-" +
                                 std::to_string(++counter) + std::string(kTemporarySuffix));
}

void sweepLeftoverTemporaries(const std::string& directory) {
  const std::uint64_t self = platform::currentProcessId();
  std::vector<std::string> leftovers;
  (void)platform::listDirectory(directory, [&](std::string_view name, platform::EntryType) {
    if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return;
    std::string_view middle = name.substr(kTemporaryPrefix.size());
    middle.remove_suffix(kTemporarySuffix.size());
    const auto dash = middle.find('-');
    if (dash == std::string_view::npos) return;
    const std::string_view pid = middle.substr(0, dash);
    std::uint64_t owner = 0;
    const auto [end, parseError] = std::from_chars(pid.data(), pid.data() + pid.size(), owner);
    if (parseError != std::errc() || end != pid.data() + pid.size()) return;
    if (!allDigits(middle.substr(dash + 1))) return;
    if (owner == self || !platform::processIsAlive(owner)) leftovers.emplace_back(name);
  });
  for (const std::string& name : leftovers) (void)files().remove(joinPath(directory, name));
}

std::string joinPath(const std::string& directory, const std::string& name) {
  return directory + static_cast<char>(boost::filesystem::path::preferred_separator) + name;
}

}  // namespace spoolpacer
