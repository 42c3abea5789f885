// Publishing a taken message: its two files made ready in the output under
// temporary names, the header about to be published recorded in the
// keeping, then, under the output's publishing lock, its names found free
// once more (nothing a consumer has not taken is ever replaced), the body
// renamed into place, the header after it, and the output synced. A reader
// that waits for the header never sees a message without its body, nor an
// old header with a new body.
#ifndef SPOOLPACER_SPOOL_PUBLISHING_H_
#define SPOOLPACER_SPOOL_PUBLISHING_H_

#include <functional>
#include <string>

#include "spool/keeping.h"
#include "spool/kept_message.h"
#include "spool/message_names.h"
#include "spool/source_file.h"

namespace spoolpacer {

// Publishes `kept`, whose files are open as `header` and `body`, into
// `outputDirectory`; `outputKeeping` holds the lock. Throws UnreadableFile
// or UnpublishedFile before the header is published, never after
// (kept.headerPublished says which), EarlierInOutput where a name of the
// message still stands in the output; a body that took its name is taken
// back before that (kept.bodyPublished says where it could not be); `warn` is told what could not
// be finished after it (the output's sync: the record then stays "publishing", for the next
// recovery to look). `progress` is called between the chunks of long copies.
void publishTaken(MessageKind kind, KeptMessage& kept, SourceFile& header, SourceFile& body,
                  const std::string& outputDirectory, Keeping& outputKeeping,
                  const std::function<void()>& progress,
                  const std::function<void(const std::string&)>& warn);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_PUBLISHING_H_
