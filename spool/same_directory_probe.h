// The same-directory probe: whether an output is the input seen another
// way (a FUSE, network or overlay view), which no device or inode number
// can tell. Publishing there would remove every message after sending it.
#ifndef SPOOLPACER_SPOOL_SAME_DIRECTORY_PROBE_H_
#define SPOOLPACER_SPOOL_SAME_DIRECTORY_PROBE_H_

#include <string>

namespace spoolpacer {

// Throws std::runtime_error "Input and output directory are the same:
// <output>" when a file only this call can have written into
// `outputKeeping` (the output's keeping), with contents only it knows, made
// durable and closed, shows up under the same name in the keeping of that
// name in `inputDirectory`: the output is the input seen another way (a
// FUSE, network or overlay view), where device and inode numbers prove
// nothing. Whatever else stands under that name proves nothing either and
// changes nothing. Throws UnpublishedFile when the keeping cannot be
// written to.
void checkOutputIsNotInput(const std::string& inputDirectory, const std::string& outputDirectory,
                           const std::string& outputKeeping);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_SAME_DIRECTORY_PROBE_H_
