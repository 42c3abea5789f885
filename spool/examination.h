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
// exactly the message's. Throws UnpublishedFile.
void checkOutput(const std::string& outputDirectory, const SourceFile& header,
                 const SourceFile& body, MessageKind kind, const std::string& headerDestination,
                 const std::string& bodyDestination);

// Room in the output for both files, counting the body where it is to be
// copied after all (`bodyCopied`) or may not share the output's file
// system; the header as written out whole where `stripped`. Throws
// UnpublishedFile (no space) naming `bodyDestination`.
void checkRoom(const std::string& outputDirectory, const std::string& bodyDestination,
               const SourceFile& body, const SourceFile& header, bool stripped, bool bodyCopied);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_EXAMINATION_H_
