// Durable publishing: how the files of a message reach the output directory.
//
// A file is copied under a temporary name that belongs to this process,
// given its source's owner and permissions, forced to stable storage, and
// only then renamed onto its final name. A reader of the output directory
// therefore sees the old file or the whole new one, never a part, and a
// crash leaves at worst a temporary that a later run sweeps away. Contents
// stream through a fixed-size buffer (or the kernel's own copy), so a body
// of any size moves in constant memory.
#ifndef SPOOLPACER_SPOOL_PUBLISHER_H_
#define SPOOLPACER_SPOOL_PUBLISHER_H_

#include <string>

#include "platform/byte_buffer.h"
#include "platform/file_system.h"

namespace spoolpacer {

// One file of a message in the input directory, open for reading.
class SourceFile {
 public:
  // Opens `path`. A symbolic link is followed only when the link and its
  // target have the same owner, so nobody can publish a file they could not
  // read themselves. Throws UnreadableFile naming `path` when the file cannot
  // be opened, is not a regular file, or is such a link.
  explicit SourceFile(std::string path);
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  const std::string& path() const { return filePath; }
  // The file opened: a link's target.
  const platform::FileInfo& info() const { return opened; }
  // The directory entry itself: a link, not its target.
  const platform::FileInfo& entry() const { return entryInfo; }
  platform::FileHandle handle() const { return file; }

  // Reads the rest of the file into `bytes`; false, with `bytes` holding
  // an unspecified part, when there are more than `limit` bytes. Throws
  // UnreadableFile.
  bool readWhole(std::size_t limit, ByteBuffer& bytes);

 private:
  std::string filePath;
  platform::FileHandle file = platform::kNoFile;
  platform::FileInfo opened;
  platform::FileInfo entryInfo;
};

// Publishes the rest of `source` as `destination`, a path in
// `outputDirectory`; with `stripMarker`, the first marker line is cut out on
// the way. The rename is durable only once the directory is synced, which
// the caller does after the last file of a message.
//
// Throws UnreadableFile when the source cannot be read to its end (or ends
// before its size said), and UnpublishedFile naming the temporary or the
// destination with the system's reason when writing fails. Either way the
// temporary is removed again and nothing is published.
void publish(SourceFile& source, const std::string& outputDirectory, const std::string& destination,
             bool stripMarker);

// A fresh temporary name in `directory`: ".spoolpacer-<process id>-<n>.tmp".
// No naming rule of the spool recognises it, its length does not depend on
// any message's name, and the process id tells whose it is.
std::string temporaryIn(const std::string& directory);

// Removes the temporaries in `directory` that no running process is
// writing: those of processes that have ended, and this process's own from
// an earlier process with the same id. Another running mover's temporaries
// are never touched. Errors are ignored; the next sweep tries again.
void sweepLeftoverTemporaries(const std::string& directory);

// `directory` joined with `name` by the platform's separator.
std::string joinPath(const std::string& directory, const std::string& name);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_PUBLISHER_H_
