// The failures of one message's move that the cycle survives: they concern
// that message alone, so the cycle skips it with a warning and goes on.
// Every other failure ends the run.
#ifndef SPOOLPACER_SPOOL_SPOOL_ERRORS_H_
#define SPOOLPACER_SPOOL_SPOOL_ERRORS_H_

#include <stdexcept>
#include <string>
#include <system_error>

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
// Whatever was written under a temporary name is gone again, the sources are
// untouched, and a body already published stays and is replaced by the next
// attempt. Whether the message or the whole output directory is at fault is
// for the caller to find out.
class UnpublishedFile : public std::system_error {
 public:
  using std::system_error::system_error;
};

// Another mover of the account holds the input: it held it first, or it
// took it over from this process, whose lock the file system gave away (a
// host cut off from a cluster file system for longer than its servers
// wait). What this process had taken is left as it is, for that mover to
// finish as after a crash.
class InputInUse : public std::runtime_error {
 public:
  InputInUse(const std::string& directory, bool takenOver)
      : std::runtime_error((takenOver ? "Input directory was taken over by another spoolpacer: "
                                      : "Input directory is in use by another spoolpacer: ") +
                           directory),
        over(takenOver) {}
  // Whether this process had held it.
  bool takenOver() const { return over; }

 private:
  bool over;
};

}  // namespace spoolpacer

template <>
struct std::is_error_code_enum<spoolpacer::SpoolFault> : std::true_type {};

#endif  // SPOOLPACER_SPOOL_SPOOL_ERRORS_H_
