// SpoolMessage: one message of the spool, a pair of files, and the rules that
// name, age and move such pairs.
//
// A pair is a header-role file, which decides whether there is a message and
// how old it is, and a body file named after it:
//   X.hdr            with body X.eml                     (HeaderBody)
//   q*.smd / Q*.smd  with body d*.smd (lower-case "d")   (QueueData)
// Every other file starts no message (None). The header-role file is always
// written to the output directory last and deleted from the input directory
// last, so a reader that waits for it never sees a message without its body.
#ifndef SPOOLPACER_SPOOL_SPOOL_MESSAGE_H_
#define SPOOLPACER_SPOOL_SPOOL_MESSAGE_H_

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "platform/byte_buffer.h"

namespace spoolpacer {

inline const std::string kHdrSuffix = ".hdr";
inline const std::string kEmlSuffix = ".eml";
inline const std::string kSmdSuffix = ".smd";

// The marker whose line is cut out of a ".hdr" file before it is handed on.
inline const std::string kDecludeMarker = "decludeWt: ";

enum class MessageKind : std::int32_t { HeaderBody = 0, QueueData = 1, None = 2 };

// A source file of a pair could not be read whole. Nothing of the pair has
// been written or deleted when this is thrown, so the caller may skip the
// pair and go on; what() names the file and the system's reason.
class UnreadableFile : public std::system_error {
 public:
  using std::system_error::system_error;
};

class SpoolMessage {
 public:
  // Classifies the file at `filePath` (directory and file name). Throws
  // std::out_of_range when the path's file name is empty.
  explicit SpoolMessage(const std::string& filePath);

  // True when the file starts a message.
  bool isMessage() const { return !bodyPath.empty(); }

  // True once the header-role file's last write lies more than `delay` whole
  // minutes in the past: at (delay + 1) * 60 seconds, not at delay * 60.
  // False without touching the file system when this is no message. Throws
  // boost::filesystem::filesystem_error when the time cannot be read (the
  // file vanished since the scan).
  bool isEligible(std::int32_t delay) const;

  // Moves the pair into `outputDirectory`: load(), the marker-line removal for
  // HeaderBody pairs, writeTo(), removeSources().
  //
  // Throws UnreadableFile when either source cannot be read whole; nothing
  // has then been written or deleted. Throws std::system_error when a
  // destination cannot be written and boost::filesystem::filesystem_error
  // when a source cannot be deleted. A message is never in neither
  // directory: the sources are deleted only after both destinations are
  // published under their final names and flushed to stable storage.
  void moveTo(const std::string& outputDirectory);

  // Reads both files into the buffers, header first. Throws UnreadableFile,
  // leaving both buffers empty.
  void load();

  // Publishes the body file, then the header-role file, into
  // `outputDirectory`: each is written whole under a temporary name that no
  // naming rule recognises, made durable, and renamed onto its final name.
  // The directory itself is made durable last. Throws std::system_error
  // naming the path and the system's reason; the temporary is removed.
  void writeTo(const std::string& outputDirectory) const;

  // Releases both buffers, then deletes the body file, then the header-role
  // file. A file that is already gone is no error. Throws
  // boost::filesystem::filesystem_error, and skips the header-role file, when
  // the body file cannot be deleted.
  void removeSources();

  const std::string& getHeaderPath() const { return headerPath; }
  const std::string& getBodyPath() const { return bodyPath; }
  const ByteBuffer& getHeaderBytes() const { return headerBytes; }
  const ByteBuffer& getBodyBytes() const { return bodyBytes; }
  MessageKind getKind() const { return kind; }

 private:
  std::string headerPath;  // empty for None
  std::string bodyPath;    // empty for None
  ByteBuffer headerBytes;  // only while a move is under way
  ByteBuffer bodyBytes;    // only while a move is under way
  MessageKind kind = MessageKind::None;
};

bool endsWith(const std::string& text, const std::string& suffix);
bool isHeaderFile(const std::string& filePath);
// Ends in ".smd" and its file name starts with "q" or "Q".
bool isQueueControlFile(const std::string& filePath);

// Replaces `buffer` with the whole file. Throws UnreadableFile.
void readWholeFile(const std::string& filePath, ByteBuffer& buffer);

// Publishes `bytes` as the file `filePath`: written in full under
// temporaryFor(filePath), flushed to stable storage, then renamed onto
// `filePath`, replacing whatever was there. Readers therefore see the old
// file or the whole new one, never a part. Throws std::system_error; the
// temporary is removed on failure.
void writeWholeFile(const std::string& filePath, const ByteBuffer& bytes);

// The temporary name under which writeWholeFile builds `filePath`: the same
// directory, the file name with a leading "." and a trailing ".tmp".
std::string temporaryFor(const std::string& filePath);

// Removes the bytes from the first kDecludeMarker through the first CR LF
// after it. With no CR LF after the marker, through the next LF, or to the
// end when there is no LF either. Unchanged when the marker is absent.
void stripDecludeHeader(ByteBuffer& bytes);

// `outputDirectory`, the platform's path separator, and the file name of
// `sourcePath`. The directory is used as given, so a trailing separator
// gives two in a row.
std::string destinationFor(const std::string& outputDirectory, const std::string& sourcePath);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_SPOOL_MESSAGE_H_
