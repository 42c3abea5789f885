#include "spool/copying.h"

#include <algorithm>

#include "platform/byte_buffer.h"
#include "platform/platform.h"
#include "spool/spool_errors.h"

namespace spoolpacer {

namespace {

// Big enough that a read or write costs little per byte, small enough that
// a move's memory does not depend on the message.
constexpr std::size_t kChunkBytes = 1 << 20;
// The kernel copies this much per call, so a huge body still comes back to
// us often enough to tell the watchdog we are alive.
constexpr std::size_t kKernelCopyBytes = 16 << 20;

platform::FileSystem& files() { return platform::fileSystem(); }

void report(const std::function<void()>& progress) {
  if (progress) progress();
}

}  // namespace

std::uint64_t copyThroughBuffer(SourceFile& source, Temporary& target,
                                std::optional<MarkerStripper> stripper, std::uint64_t limit,
                                const std::function<void()>& progress) {
  ByteBuffer chunk(kChunkBytes);
  ByteBuffer kept;
  std::uint64_t total = 0;
  while (total < limit) {
    std::size_t got = 0;
    const std::size_t ask =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - total));
    if (const std::error_code error = files().read(source.handle(), chunk.data(), ask, got)) {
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
    report(progress);
  }
  if (stripper) {
    kept.clear();
    stripper->finish(kept);
    target.write(kept.data(), kept.size());
  }
  return total;
}

namespace {

// Copies `length` bytes from the current positions, in the kernel where it
// can (which also lets file systems that support it share the blocks
// instead of copying them). Returns the bytes copied: fewer only when the
// source ended early.
std::uint64_t copyStretch(SourceFile& source, Temporary& target, std::uint64_t length,
                          const std::function<void()>& progress) {
  std::uint64_t total = 0;
  while (total < length) {
    std::size_t copied = 0;
    const std::size_t ask =
        static_cast<std::size_t>(std::min<std::uint64_t>(kKernelCopyBytes, length - total));
    const std::error_code error = files().copy(source.handle(), target.file, ask, copied);
    if (error == std::errc::not_supported) {
      // Not possible here: the plain copy goes on from where the kernel
      // left both files.
      return total + copyThroughBuffer(source, target, std::nullopt, length - total, progress);
    }
    if (error) {
      // The kernel does not say which side failed; the target's reasons are
      // by far the likelier (a full disk), and the source is read again
      // whole on the next attempt anyway.
      target.check(error);
    }
    if (copied == 0) {
      // The kernel stopped short: the plain copy tells a real end of file
      // from a refusal.
      return total + copyThroughBuffer(source, target, std::nullopt, length - total, progress);
    }
    total += copied;
    report(progress);
  }
  return total;
}

}  // namespace

// A body of 100 GB on paper and nothing on disk stays nothing on disk.
std::uint64_t copyData(SourceFile& source, Temporary& target,
                       const std::function<void()>& progress) {
  const std::uint64_t size = source.info().size;
  std::uint64_t position = 0;
  while (position < size) {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (const std::error_code error = files().findData(source.handle(), position, start, end)) {
      throwUnreadable(error, source.path());
    }
    if (start >= size) break;
    end = std::min(end, size);
    if (start < position || end <= start) {
      // The file changed shape under us; the check after the copy will say
      // so, and this must still end.
      return position;
    }
    if (const std::error_code error = files().seek(source.handle(), start)) {
      throwUnreadable(error, source.path());
    }
    target.check(files().seek(target.file, start));
    const std::uint64_t copied = copyStretch(source, target, end - start, progress);
    if (copied < end - start) return start + copied;
    position = end;
  }
  target.check(files().setSize(target.file, size));
  return size;
}

}  // namespace spoolpacer
