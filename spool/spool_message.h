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
#include "spool/keeping.h"
#include "spool/kept_message.h"
#include "spool/message_names.h"
#include "spool/source_file.h"
#include "spool/spool_errors.h"

namespace spoolpacer {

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

  // Clocks of writers a little apart are no news; a header dated further
  // ahead than this is, and waits with the warning datedAheadWarning gives.
  static constexpr std::int32_t kClockSkewSeconds = 60;
  static bool isDatedAhead(std::int32_t ageSeconds) { return ageSeconds < -kClockSkewSeconds; }
  static std::string datedAheadWarning(const std::string& headerPath) {
    return headerPath + " is dated in the future; it waits until its time has passed";
  }

  // See source_file.h.
  static constexpr std::int64_t kQuietNanos = spoolpacer::kQuietNanos;

  // ageSeconds from a status query of the header-role file already made:
  // `error` and `header` are its result; `headerPath`, asked only when the
  // query failed, names the file in the exception.
  static std::optional<std::int32_t> ageFrom(std::error_code error,
                                             const platform::FileInfo& header,
                                             const std::function<std::string()>& headerPath);

  // Moves the pair into `outputDirectory`, in five steps:
  //  1. examine: both files are opened and everything is decided before
  //     anything is written (one owner; nobody writing them; removable; room
  //     in the output; no case twin there);
  //  2. take: both leave the message names for the input's keeping, the
  //     body first, durably (see take);
  //  3. prepare: both made ready in the output under temporary names,
  //     whole, durable, with their access (the header-role file with its
  //     marker line cut out for HeaderBody pairs), and the header to be
  //     published recorded in the keeping;
  //  4. publish: under the output's PublishingLock, every header-role file
  //     that owns the body's name set aside, the body renamed into place,
  //     then the header-role file; the directory synced;
  //  5. drop: what the keeping holds of the message is removed, best effort.
  // A message is thus never in neither directory, never partial under a
  // final name, and after its header is published nothing sends it again
  // or ends the run: a failure to drop is left to the next recovery.
  // `progress` is called between the chunks of long copies, `warn` with
  // what the move could not finish after publishing.
  //
  // Throws, leaving the pair whole in the input (put back where it was
  // taken): UnreadableFile when a source cannot be read or may not be moved
  // (the two files have different owners, a link to another owner's file,
  // a device, a file this process could not remove, one that another
  // program still writes, wrote in the last few seconds, or changed during
  // the move); UnpublishedFile when a file cannot be published or does not
  // fit into the output, or the output's keeping cannot be had. Whether the
  // output is the input seen another way is the caller's to have made sure
  // (checkOutputIsNotInput), once for all the moves of a cycle.
  void moveTo(const std::string& outputDirectory, Keeping& inputKeeping, Keeping& outputKeeping,
              const std::function<void()>& progress = {},
              const std::function<void(const std::string&)>& warn = {}) const;
  // The same with the keepings found anew, the output checked first: throws
  // std::runtime_error when it turns out to be the input directory.
  void moveTo(const std::string& outputDirectory, const std::function<void()>& progress = {}) const;

  // Decides, as moveTo does before it takes anything, whether the message
  // would move into `outputDirectory` now: throws the UnreadableFile or
  // UnpublishedFile the move would throw, and returns where it would go
  // on. Writes, removes and holds nothing; the files are opened only to
  // look (Opening::toLook), so their writers and a running mover never
  // notice. Its age is the caller's to judge.
  void examine(const std::string& outputDirectory) const;

  // Publishes a message found taken in the keeping (State::taken, or
  // State::publishing whose header is not the output's), as moveTo does
  // from its third step on, and drops it. Throws as moveTo, leaving it
  // kept: the caller puts it back.
  static void publishKept(KeptMessage& kept, const std::string& outputDirectory,
                          Keeping& outputKeeping, const std::function<void()>& progress = {},
                          const std::function<void(const std::string&)>& warn = {});

  const std::string& getHeaderPath() const { return headerPath; }
  const std::string& getBodyPath() const { return bodyPath; }
  MessageKind getKind() const { return kind; }

 private:
  std::string headerPath;  // empty for None
  std::string bodyPath;    // empty for None
  MessageKind kind = MessageKind::None;
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_SPOOL_MESSAGE_H_
