// The failures of one message's move that the cycle survives: they concern
// that message alone, so the cycle skips it with a warning and goes on.
// Every other failure ends the run.
#ifndef SPOOLPACER_SPOOL_SPOOL_ERRORS_H_
#define SPOOLPACER_SPOOL_SPOOL_ERRORS_H_

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace spoolpacer {

// Reasons the operating system has no code for.
enum class SpoolFault {
  notRegularFile = 1,
  shrank,
  linkOwnerDiffers,
  replaced,
  ownersDiffer,
  changed,
  nameDiffersInCase,
  unvouchedLinks,
  nameIsAnothersShortName,
  notItsBody,
  heldByAnotherProgram,
  earlierInOutput,
  notItsHeader,
};
std::error_code make_error_code(SpoolFault fault);

// A source file of a pair cannot be read whole, or may not be moved.
// Nothing of the pair has been written or deleted: it stays in the input as
// it was. what() names the file and the reason.
class UnreadableFile : public std::system_error {
 public:
  using std::system_error::system_error;
};

// "Cannot read <path>: <reason>", thrown.
[[noreturn]] inline void throwUnreadable(std::error_code error, const std::string& path) {
  throw UnreadableFile(error, "Cannot read " + path);
}

// A file of the pair could not be published into the output directory.
// Whatever was written under a temporary name is gone again, a body already
// published is taken back, and the sources are untouched. Whether the message or the whole output
// directory is at fault is for the caller to find out.
class UnpublishedFile : public std::system_error {
 public:
  using std::system_error::system_error;
};

// A name of the message stands in the output, a file its consumer has not
// taken yet (`earlier`): the message waits, kept or in the input, until
// that file is gone.
class EarlierInOutput : public UnpublishedFile {
 public:
  explicit EarlierInOutput(std::string path)
      : UnpublishedFile(make_error_code(SpoolFault::earlierInOutput),
                        "Cannot take the name " + path),
        earlierPath(std::move(path)) {}
  const std::string& earlier() const { return earlierPath; }

 private:
  std::string earlierPath;
};

// Another mover of the account holds the input: it held it first, or it
// took it over from this process, whose lock the file system gave away (a
// host cut off from a cluster file system for longer than its servers
// wait), or this process can no longer prove that it holds it (its lock
// file removed or replaced, its name as the holder gone). What this
// process had taken is left as it is, for that mover to finish as after a
// crash.
class InputInUse : public std::runtime_error {
 public:
  // `seen`, where this process had held the input: what it found that it
  // cannot tell from a takeover, in words. `holder`, where it never held
  // it: what the holder's file said then (empty where nothing could be
  // read), for a look at who holds it.
  InputInUse(const std::string& directory, bool takenOver, const std::string& seen = {},
             std::string holder = {}, std::string lock = {})
      : std::runtime_error(
            !takenOver     ? "Input directory is in use by another spoolpacer: " + directory
            : seen.empty() ? "Input directory was taken over by another spoolpacer: " + directory
                           : "Input directory may no longer be this spoolpacer's: " + directory +
                                 " (" + seen + ")"),
        over(takenOver),
        seenText(seen),
        holderText(std::move(holder)),
        lockPath(std::move(lock)) {}
  // Whether this process had held it.
  bool takenOver() const { return over; }
  // What it saw, where it cannot tell a takeover from something else.
  const std::string& seen() const { return seenText; }
  const std::string& holder() const { return holderText; }
  // The lock file found held, where it never held it.
  const std::string& lock() const { return lockPath; }

 private:
  bool over;
  std::string seenText;
  std::string holderText;
  std::string lockPath;
};

}  // namespace spoolpacer

template <>
struct std::is_error_code_enum<spoolpacer::SpoolFault> : std::true_type {};

#endif  // SPOOLPACER_SPOOL_SPOOL_ERRORS_H_
