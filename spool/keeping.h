// Keeping: the mover's own directory inside a spool.
//
// The spools are shared with writers, readers, consumers and other movers,
// so whatever the mover must rely on (its locks, the messages it has taken
// and not yet dropped, its probes) lives in a directory that only the
// mover's account can enter or change. A name proves nothing: anyone who
// may write the spool can make a directory of that name first, or rename
// the keeping to another. So a keeping is recognised by what it is, a
// directory of this account's own holding the mover's records, under
// whatever name it now has; anything else under its name is left alone and
// another one is made beside it.
#ifndef SPOOLPACER_SPOOL_KEEPING_H_
#define SPOOLPACER_SPOOL_KEEPING_H_

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/held_directory.h"

namespace spoolpacer {

// Every keeping's name starts so, then the account's tag, then, for one
// made where that name was taken, "-" and a unique part.
inline constexpr std::string_view kKeepingPrefix = ".spoolpacer-keep-";
// The files of the mover's locks in a keeping: of the input (InputLock),
// and of an output (PublishingLock).
inline constexpr char kInputLockName[] = "input.lock";
inline constexpr char kPublishingLockName[] = "publishing.lock";
// Beside the input's lock, which mover holds it now (InputLock): where a
// file system gives a lock away (a cluster's host cut off), the one that
// lost it learns so here.
inline constexpr char kInputHolderName[] = "input.holder";

// What a spool holds of this account's keepings, found by what they are.
struct KeepingsFound {
  // The account's own, by name: trusted.
  std::vector<std::string> own;
  // The account's, but others may change them now (their access widened
  // since they were made): what they hold is not trusted, only reported.
  std::vector<std::string> untrusted;
  // Named as other accounts' keepings are (a run as root, say): what a
  // mover of that account took and did not deliver may wait there, for it
  // alone to finish.
  std::vector<std::string> others;
  // Named as this account's keepings are, yet not shown as its own: on a
  // file system that shows every file as one account's or open to all (a
  // view), the keepings themselves.
  std::vector<std::string> misshown;
};

// Lists `spool` for this account's keepings: top-level directories that
// are its own (platform::checkOwnDirectory) and carry its name or one of
// its lock files. Makes, writes and locks nothing.
KeepingsFound findKeepings(const std::string& spool);
// The same, from `names`: the spool's entries that a listing of it gave as
// directories, or without a type.
KeepingsFound sortKeepings(const std::string& spool, std::vector<std::string> names);

class Keeping {
 public:
  explicit Keeping(std::string spool) : spoolDirectory(std::move(spool)) {}

  // The keeping, as it is now: the directory used last while it is still
  // there and this account's own, or else the first of the spool's
  // keepings, by name, or else a new one. The path it gives leads to that
  // directory, held open (platform::HeldDirectory), for as long as it is
  // the keeping: renamed by others meanwhile, or its name given to
  // something else, it is still the one every path below it reaches. Throws
  // std::system_error "Cannot keep messages in <spool>" with the system's
  // reason when none can be had.
  const std::string& path();
  // The same, without listing the spool where the keeping's plain name is
  // this account's own, or can be made so: the spool's other keepings are
  // then found in a listing of it the caller makes anyway, given to
  // noteListing(), and until then own() holds this one alone. A big spool
  // is then read once per start, not twice. Otherwise as path().
  const std::string& pathByName();
  // Whether own(), untrusted() and others() wait for noteListing().
  bool awaitsListing() const { return awaiting; }
  // Sorts the spool's keepings out of `names`, its entries that a listing
  // made after pathByName() gave as directories or without a type (see
  // sortKeepings), where pathByName() left that to the caller.
  void noteListing(std::vector<std::string> names);

  // The directory path() gave.
  const platform::FileInfo& identity() const { return currentInfo; }
  // Whether the directory path() gave is still there (not removed), and
  // still this account's own.
  bool stillThere() const;
  // Where the directory path() gave is now, under whatever name; empty
  // where the system does not say.
  std::string whereNow() const { return held.whereNow(); }

  // Where the spool's file system shows no file as this account's own and
  // private (a view; platform::ownershipMisshown), what it shows instead:
  // the keeping is then known by its name alone, and nothing proves that
  // others cannot change it. Empty on every other file system.
  const std::string& misshownBy() const { return viewShows; }

  // Every keeping of the account in the spool as path() last found them,
  // path() among them; refound whenever path() has to look anew.
  const std::vector<std::string>& own() const { return found.own; }
  const std::vector<std::string>& untrusted() const { return found.untrusted; }
  const std::vector<std::string>& others() const { return found.others; }
  // Counts the times path() looked anew: whatever was found then may hold
  // messages nobody has finished yet.
  unsigned generation() const { return looked; }
  // The next path() looks anew (a keeping's access was set back, say).
  void forget() { unsettle(); }

  // Every keeping of this account in the spool that is its own now, by
  // name; makes none.
  std::vector<std::string> all() const { return findKeepings(spoolDirectory).own; }

  const std::string& spool() const { return spoolDirectory; }

  // An empty directory in the keeping, made durable, for one message to be
  // taken into; the same one again once release() said it is empty again,
  // so that a message costs no directory of its own to make and sync.
  // Throws std::system_error as path().
  std::string messageDirectory();
  // `directory` (a messageDirectory()) is empty again.
  void release(const std::string& directory);
  // `directory`, an empty one an earlier run left in path(), is the one
  // messageDirectory() hands out from now on, where none is yet: it costs
  // nothing to make on a full file system. Whether it is.
  bool adopt(const std::string& directory);
  // Whether `directory` is the one messageDirectory() hands out, in use or
  // not: recovery leaves it alone while it is empty.
  bool isMessageDirectory(const std::string& directory) const {
    return !slot.empty() && directory == slot;
  }

  // Asked under the publishing lock before each name given in this
  // keeping's spool: throws (InputInUse) when this process may no longer
  // publish, its input having been taken over by another mover.
  void setPublisherCheck(std::function<void()> check) { publisherCheck = std::move(check); }
  void checkPublisher() const {
    if (publisherCheck) publisherCheck();
  }

  // `directory` holds a message whose header this process published, though
  // its record could not say so (a scanner held it): if anything of it is
  // left, it is only ever dropped.
  void notePublished(const std::string& directory) { publishedHere.push_back(directory); }
  bool wasPublished(const std::string& directory) const {
    return std::find(publishedHere.begin(), publishedHere.end(), directory) != publishedHere.end();
  }

  // (An empty one left when the process ends goes at the next start.)
  Keeping(const Keeping&) = delete;
  Keeping& operator=(const Keeping&) = delete;

 private:
  // path() on a file system that shows nothing as this account's own.
  const std::string& byName();
  // Holds the directory at `path`, described in currentInfo, as the
  // keeping; false when that name no longer leads to it.
  bool settle(const std::string& path);
  void unsettle();

  std::string spoolDirectory;
  std::string viewShows;
  std::string current;
  platform::FileInfo currentInfo;
  platform::HeldDirectory held;
  KeepingsFound found;
  unsigned looked = 0;
  bool awaiting = false;
  std::string slot;
  bool slotInUse = false;
  std::vector<std::string> publishedHere;
  std::function<void()> publisherCheck;
};

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_KEEPING_H_
