// KeptMessage: a message the mover has taken out of the input's names into
// its keeping, from the moment it is taken until it is dropped.
//
// Once both files have left the message names, nothing a writer, reader or
// scanner does in the input can change what goes out: a writer arriving
// later makes a new file, which waits as a new message. Each message taken
// has a directory of its own in the keeping, named uniquely, holding its
// two files under their own names and, once they are ready in the output,
// a record of the header about to be published. Everything about it after
// a crash is read from there alone, never from names in the spools.
#ifndef SPOOLPACER_SPOOL_KEPT_MESSAGE_H_
#define SPOOLPACER_SPOOL_KEPT_MESSAGE_H_

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_system.h"

namespace spoolpacer {

class SourceFile;

struct KeptMessage {
  // How far the move got, as the keeping tells it.
  enum class State {
    partial,     // taken in part (or not a message): goes back
    taken,       // both files kept, nothing recorded as published
    publishing,  // `published` holds the header about to take its name
    published,   // the header took its name
  };

  std::string directory;       // the message's own directory in the keeping
  std::string inputDirectory;  // where its names are
  std::string headerName;      // empty where it is not kept
  std::string bodyName;        // empty where it is not kept
  State state = State::partial;
  // Its header took its name in the output in this run: from then on it is
  // never put back, whatever the records say.
  bool headerPublished = false;
  // Its body took its name in the output in this run and could not be
  // taken back: never put back, it waits kept for its header to follow.
  bool bodyPublished = false;
  // Its publication was cut short around its renames: the body's name in
  // the output may hold what that publication left (see checkNamesFree).
  bool bodyMayStand = false;
  platform::FileInfo published;  // for State::publishing: the header's file
  std::string record;            // the name of its record, if any
  // A record the current one could not replace (a scanner held it), left
  // beside it: the current one says how far the move got.
  std::string staleRecord;
  // Being put back: the body that went back first, by its identity. Until
  // the header follows it, only that file under the body's name is its
  // body.
  std::optional<platform::FileInfo> returningBody;
  // Being taken: the header the body was taken with (its identity, and
  // when it last changed), recorded before either moved. Until the header
  // follows the body, only that file, unchanged, is the body's header.
  std::optional<platform::FileInfo> takenWith;
  // A take given up that could not put everything back: why. What it took
  // then stays kept (a body whose header changed meanwhile, say).
  std::error_code putBackError;
  bool stillKept() const { return putBackError && !bodyName.empty(); }

  // The name it is known by: its header's, else its body's; empty for a
  // directory that holds neither.
  const std::string& name() const { return headerName.empty() ? bodyName : headerName; }

  // Holds nothing but a record that says so: a directory ready for the
  // next message to be taken into.
  bool isIdle() const;

  std::string keptPath(const std::string& name) const;
  std::string inputPath(const std::string& name) const;
};

// Takes `body`, then `header` (both open, in `inputDirectory`) into
// `directory`, an empty one of the keeping's, as `kept`, so that a crash
// leaves the message whole in the input, or its header there with the body
// kept (put back by the next recovery beside that very header only: which
// one is recorded first), or both kept; markPublishing makes it durable
// before anything is published. Each file is taken only while its name is
// still the file opened, and the sources then refer to their kept names.
// Throws UnreadableFile naming the file when one cannot be taken, after
// putting back what was (kept.stillKept() where something could not go back).
void take(KeptMessage& kept, const std::string& directory, const std::string& inputDirectory,
          SourceFile& header, SourceFile& body);

// Gives `directory`, an empty one of the keeping's, the record a take
// renames on, unless it has one: a move through it then makes no file.
std::error_code readyRecord(const std::string& directory);

// Makes what was taken durable, then records in the keeping that the header
// prepared as `header` is about to take its name in the output. Throws
// UnpublishedFile.
void markPublishing(KeptMessage& kept, const platform::FileInfo& header);
// Records that it did: from now on the message is only dropped. Where the
// record cannot be renamed (a scanner holds it), a new one says it beside
// the old. Best effort: where both fail, the caller drops the message's
// files at once, and nothing is left to publish again.
void markPublished(KeptMessage& kept);

// Puts each kept file back under its name in the input where that name is
// free, the body first, and removes the message's directory once it is
// empty, unless `keepDirectory`. Only what is provably the message's goes
// back: a header only beside the body that was taken with it (recorded
// before the two are parted), never beside a writer's new file under the
// body's name (SpoolFault::notItsBody); a body alone only beside the very
// header it was taken with, unchanged since (SpoolFault::notItsHeader). A name taken meanwhile (a
// writer's new file) keeps the file in the keeping; the result then says so, as it gives the first
// failure.
std::error_code putBack(const KeptMessage& kept, bool keepDirectory = false);

// Whether `kept` is a body alone that putBack keeps, the input's header
// not being the one it was taken with (SpoolFault::notItsHeader).
bool staysApart(const KeptMessage& kept);
// The warning for what putBack kept, `error` being why: for a file kept
// apart from one not its own (SpoolFault::notItsHeader, notItsBody), both
// files and what the operator can do.
std::string putBackWarning(const KeptMessage& kept, std::error_code error);

// Removes the names in the input that are still the kept files themselves:
// a rename into the keeping that a crash left with both names. Best effort.
void forgetInputNames(const KeptMessage& kept);

// Removes what the keeping holds of the message, best effort: a file that
// cannot go yet (one a reader holds, on Windows) stays, and the next
// recovery removes it. The emptied directory goes too, unless
// `keepDirectory`. Returns the first failure.
std::error_code drop(const KeptMessage& kept, bool keepDirectory = false);

// The messages kept in `keeping` of `inputDirectory`, with their states.
std::vector<KeptMessage> keptIn(const std::string& keeping, const std::string& inputDirectory);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_KEPT_MESSAGE_H_
