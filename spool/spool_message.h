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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_system.h"
#include "spool/spool_errors.h"

namespace spoolpacer {

inline const std::string kHdrSuffix = ".hdr";
inline const std::string kEmlSuffix = ".eml";
inline const std::string kSmdSuffix = ".smd";

enum class MessageKind : std::int32_t { HeaderBody = 0, QueueData = 1, None = 2 };

class SourceFile;

class SpoolMessage {
 public:
  // Classifies the file at `filePath` (directory and file name). Throws
  // std::out_of_range when the path's file name is empty.
  explicit SpoolMessage(const std::string& filePath);

  // True when the file starts a message.
  bool isMessage() const { return !bodyPath.empty(); }

  // True once the header-role file's last write lies more than `delay` whole
  // minutes in the past: at (delay + 1) * 60 seconds, not at delay * 60.
  // False without touching the file system when this is no message, and
  // false when the file has vanished since the scan. Throws
  // std::system_error when the time cannot be read for
  // another reason.
  bool isEligible(std::int32_t delay) const;

  // The header-role file's age in whole seconds, negative when it is dated
  // in the future; nullopt when it has vanished since the scan. Throws as
  // isEligible.
  std::optional<std::int32_t> ageSeconds() const;

  // The age rule itself: more than `delay` whole minutes.
  static bool isOldEnough(std::int32_t ageSeconds, std::int32_t delay);

  // ageSeconds from a status query of the header-role file already made:
  // `error` and `header` are its result; `headerPath`, asked only when the
  // query failed, names the file in the exception.
  static std::optional<std::int32_t> ageFrom(std::error_code error,
                                             const platform::FileInfo& header,
                                             const std::function<std::string()>& headerPath);

  // Moves the pair into `outputDirectory`: both files are opened, the body
  // is published, then the header-role file (its marker line cut out for
  // HeaderBody pairs), the directory is synced, and only then are the body
  // and the header-role file removed from the input, each only while its
  // name still holds the very file published, unchanged. A message is thus
  // never in neither directory, and never partial under a final name.
  // `progress` is called between the chunks of long copies.
  //
  // Throws, leaving the pair whole in the input: UnreadableFile when a
  // source cannot be read or may not be moved (the two files have
  // different owners, a link to another owner's file, a device, a file
  // this process could not remove afterwards, one that another program
  // still writes, wrote in the last few seconds, or changed during the
  // move); UnpublishedFile when a
  // file cannot be published or does not fit into the output. Throws
  // std::runtime_error when the output turns out to be the input directory,
  // and std::system_error when the output or input directory cannot be
  // synced or a source cannot be removed after publishing.
  void moveTo(const std::string& outputDirectory, const std::function<void()>& progress = {}) const;

  // Makes both opened files ready in `outputDirectory` under temporary
  // names, then, holding the output's PublishingLock, renames an earlier
  // header of the same name aside, the body into place, then the
  // header-role file, and removes the earlier header (and what a
  // `headerSlot` held by platform::holdReplaceable holds); then syncs the
  // directory. Throws as moveTo.
  void writeTo(const std::string& outputDirectory, SourceFile& header, SourceFile& body,
               const std::function<void()>& progress = {},
               platform::FileHandle* headerSlot = nullptr) const;

  // Renames the body file to its retiring name (retiringNameFor) and makes
  // that durable, then renames the header-role file onto that name and
  // removes it: a header-role file never stands under its own name without
  // its body but after a crash, which the next scan repairs
  // (finishRetiring). A file that is already gone is no error. Names too
  // long to take the prefix are removed as they are, body first, and the
  // removals made durable. Throws std::system_error naming the file,
  // leaving the header-role file, when the body file cannot be renamed.
  void removeSources() const;

  const std::string& getHeaderPath() const { return headerPath; }
  const std::string& getBodyPath() const { return bodyPath; }
  MessageKind getKind() const { return kind; }

 private:
  // moveTo up to the removal of the sources, with the sources open.
  void publishTo(const std::string& outputDirectory, const std::function<void()>& progress) const;
  void syncInput() const;

  std::string headerPath;  // empty for None
  std::string bodyPath;    // empty for None
  MessageKind kind = MessageKind::None;
};

bool endsWith(const std::string& text, const std::string& suffix);
bool isHeaderFile(const std::string& filePath);
// Ends in ".smd" and its file name starts with "q" or "Q".
bool isQueueControlFile(const std::string& filePath);

// The name a file of a published message at `path` takes in its directory
// while the message's sources are removed: kRetiringPrefix and its own
// name. No naming rule of messages matches it.
inline constexpr std::string_view kRetiringPrefix = ".spoolpacer-retiring-";
std::string retiringNameFor(const std::string& path);

// Finishes what moves cut short left under the retiring `names` in
// `inputDirectory`: a body whose header still stands under its own name
// (and whose own name is free) is put back, so that the message is whole
// and is published again; everything else of that kind is removed. Names
// that are not a message file's retiring name are left alone. Syncs the
// directory. Returns the first failure's reason; the rest are still done.
std::error_code finishRetiring(const std::string& inputDirectory,
                               const std::vector<std::string>& names);

// The longest file name the mover makes.
inline constexpr std::size_t kLongestFileName = 255;

// `outputDirectory`, the platform's path separator, and the file name of
// `sourcePath`. The directory is used as given, so a trailing separator
// gives two in a row.
std::string destinationFor(const std::string& outputDirectory, const std::string& sourcePath);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_SPOOL_MESSAGE_H_
