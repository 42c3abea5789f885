// EarlierRelease: what a release before the keeping left in the spools
// when a run of it was cut short, finished by that release's own rules.
//
// That release took a message's files out of their names only after it had
// published them: the body renamed to ".spoolpacer-retiring-<body name>",
// then the header renamed onto that name and removed. Cut short between the
// two, it left the body under the retiring name and the header under its
// own, and its next run put the body back, publishing the message again;
// cut short after the second, it left the header under the retiring name,
// and its next run removed it.
// Left alone, the header would wait for ever beside no body, and the first
// writer to reuse the body's name would have its body sent under that old
// header. Its publishing lock was a file in the output itself, removed
// whenever it let go.
#ifndef SPOOLPACER_SPOOL_EARLIER_RELEASE_H_
#define SPOOLPACER_SPOOL_EARLIER_RELEASE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace spoolpacer {

inline constexpr std::string_view kRetiringPrefix = ".spoolpacer-retiring-";
inline constexpr char kEarlierPublishingLockName[] = ".spoolpacer-publishing.lock";

// What finishRetiring did.
struct RetiringFinished {
  std::vector<std::string> putBack;  // bodies back under their names
  std::vector<std::string> removed;  // retiring names removed
};

// Of `names` (entries of `inputDirectory` starting with kRetiringPrefix),
// puts back under its own name each regular file that stands for a body
// whose header still waits in the input, with the same owner, where that
// name is free: the message is whole again and moves once more. A regular
// file under a body's retiring name whose header is gone, last written
// well before `writtenBeforeNanos` (the start of this run, since 1970), not
// itself the body of a message by its own name, is what that release left
// of a message it had published (at the last, the header itself, renamed
// onto that name), and is removed, as that release did. Anything else under
// such a name (a link, a folder, a file beside another owner's header, a
// writer's message that uses such a name) may be a writer's, and is left
// alone.
RetiringFinished finishRetiring(const std::string& inputDirectory,
                                const std::vector<std::string>& names,
                                std::int64_t writtenBeforeNanos);

// Removes that release's publishing lock from `outputDirectory` where it is
// a regular file of this account's that nobody holds; one that a mover of
// that release still holds (an upgrade under way) stays.
void removeEarlierPublishingLock(const std::string& outputDirectory);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_EARLIER_RELEASE_H_
