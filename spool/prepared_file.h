// Preparing a file for publishing: made ready in the output under a
// temporary name, whole, durable and with its source's access, waiting for
// its final name; as a copy, or, for a body on the output's own file
// system, as a second name of the source itself. A reader of the output
// sees the old file or the whole new one, never a part, and a crash leaves
// at worst a temporary that a later run sweeps away.
#ifndef SPOOLPACER_SPOOL_PREPARED_FILE_H_
#define SPOOLPACER_SPOOL_PREPARED_FILE_H_

#include <functional>
#include <memory>
#include <string>

#include "platform/file_system.h"
#include "spool/source_file.h"

namespace spoolpacer {

// A file of a message made ready in the output directory under a temporary
// name: whole, durable, with its access, waiting for its final name. What
// was made is removed again unless it was published.
class PreparedFile {
 public:
  virtual ~PreparedFile() = default;
  // Renames it onto its destination in one step (the caller has made sure
  // that nothing a consumer has not taken stands there).
  // The rename is durable only once the directory is synced, which the
  // caller does after the last file of a message. Throws UnpublishedFile
  // naming the temporary or the destination with the system's reason.
  virtual void publish() = 0;
  // The file that will take the destination's name.
  virtual platform::FileInfo identity() const = 0;
  // The move is given up before this file was published: undoes what
  // preparing it changed of its source. Best effort.
  virtual void giveUp() {}
  // The move is given up after this file was published: its name in the
  // output is taken away again where it is still this file, and what was
  // published removed (a source's second name only; the source stays).
  // The failure where the name stays, if any.
  virtual std::error_code takeBack() = 0;
};

// Makes ready a copy of `source` to be published as `destination`, a path
// in `outputDirectory`; with `stripMarker`, the first marker line is cut
// out on the way. `progress` is called between chunks, so that one long
// copy does not look like a hang.
//
// Throws UnreadableFile when the source cannot be read to its end, ends
// before its size said, changed while it was read, or a writer opened it
// meanwhile; UnpublishedFile naming the temporary with the system's reason
// when writing fails or the temporary's name was taken over; either way
// nothing is left behind.
std::unique_ptr<PreparedFile> prepare(SourceFile& source, const std::string& outputDirectory,
                                      const std::string& destination, bool stripMarker,
                                      const std::function<void()>& progress = {});

// Makes ready a message's body as prepare does, but where the source and
// the output share a file system, gives the source itself a temporary name
// there (a hard link, with its last-write time set to now as a copy's
// would be) instead of copying it: the same cost for any size. Where that
// cannot be done (another file system, no hard links, refused, a new name
// that cannot be proven to be the file) it is copied; the choice is made
// anew for every body. A source with other names is always copied, so that
// what is published does not change with them, and so is one whose copy
// would get other access than the file has (platform::copyKeepsAccessOf),
// so that readers get the same either way. `beforeCopying`, when given, is
// called before a copy is begun and may throw to stop it. Throws as prepare.
std::unique_ptr<PreparedFile> prepareBody(SourceFile& source, const std::string& outputDirectory,
                                          const std::string& destination,
                                          const std::function<void()>& beforeCopying = {},
                                          const std::function<void()>& progress = {});

// prepare, then publish at once.
void publish(SourceFile& source, const std::string& outputDirectory, const std::string& destination,
             bool stripMarker, const std::function<void()>& progress = {});

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_PREPARED_FILE_H_
