// Copying a file's bytes into a temporary: through one buffer of fixed size
// (with a marker line cut out on the way, where asked), or by the kernel,
// which may share the blocks instead; the holes of a sparse file stay
// holes. A body of any size moves in constant memory, and takes no more
// space than before.
#ifndef SPOOLPACER_SPOOL_COPYING_H_
#define SPOOLPACER_SPOOL_COPYING_H_

#include <cstdint>
#include <functional>
#include <optional>

#include "spool/marker_stripper.h"
#include "spool/source_file.h"
#include "spool/temporary.h"

namespace spoolpacer {

// Reads and writes through one buffer, at most `limit` bytes, passing them
// through `stripper` where given. Returns the bytes read. `progress` is
// called between chunks. Throws UnreadableFile or UnpublishedFile naming
// the file that failed.
std::uint64_t copyThroughBuffer(SourceFile& source, Temporary& target,
                                std::optional<MarkerStripper> stripper, std::uint64_t limit,
                                const std::function<void()>& progress);

// Copies the stretches of the source that hold data to the same places in
// the target and leaves the holes between them unwritten. Returns the bytes
// accounted for: short only when the source ended early. Throws as
// copyThroughBuffer.
std::uint64_t copyData(SourceFile& source, Temporary& target,
                       const std::function<void()>& progress);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_COPYING_H_
