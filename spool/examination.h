// The examination: everything a move decides about a message before it
// takes anything, in the order it decides it: whose it is (one owner,
// every other name vouched for), whether its writer is done, whether it can
// be removed, and what the output allows (room, names that are exactly the
// message's). The mover runs it before each take, and the queue report runs
// the very same to say why a message waits.
#ifndef SPOOLPACER_SPOOL_EXAMINATION_H_
#define SPOOLPACER_SPOOL_EXAMINATION_H_

#include <string>

#include "spool/message_names.h"
#include "spool/source_file.h"

namespace spoolpacer {

// Throws UnreadableFile (the message may not move, or not yet) or
// UnpublishedFile (the output does not allow it), naming the file.
void checkBeforeTaking(MessageKind kind, const SourceFile& header, const SourceFile& body,
                       const std::string& outputDirectory);

// Both files are one writer's: throws UnreadableFile otherwise.
void checkOneOwner(const SourceFile& header, const SourceFile& body);

// What the output must allow: room for both files, and names that are
// exactly the message's and free (checkNamesFree). Throws UnpublishedFile.
void checkOutput(const std::string& outputDirectory, const SourceFile& header,
                 const SourceFile& body, MessageKind kind, const std::string& headerDestination,
                 const std::string& bodyDestination, bool bodyMayBeOwn = false);

// Nothing stands in the output under the message's names: its header's,
// its body's, or another header that owns the body (qX.smd and QX.smd
// both own dX.smd). What stands there is a message its consumer has not
// taken yet, which a rename would replace, or pair with another body: the
// message waits, EarlierInOutput naming the file. Throws UnpublishedFile
// with the system's reason where a name cannot be looked at. Not in the
// way: the very message, both files holding exactly what it would publish
// (its header with the marker cut where `stripped`), as a run whose record
// a power loss took left it; alone under the body's name, the body itself
// (a second name of it), or, with `leftoverMayStand`, where a publication
// of this very message was cut short between its two renames, a file of
// its very bytes. The names are those of `header` and `body`.
void checkNamesFree(const std::string& outputDirectory, const SourceFile& header,
                    const SourceFile& body, bool stripped, bool leftoverMayStand = false);

// Room in the output for both files, counting the body where it is to be
// copied after all (`bodyCopied`) or may not share the output's file
// system; the header as written out whole where `stripped`. Throws
// UnpublishedFile (no space) naming `bodyDestination`.
void checkRoom(const std::string& outputDirectory, const std::string& bodyDestination,
               const SourceFile& body, const SourceFile& header, bool stripped, bool bodyCopied);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_EXAMINATION_H_
