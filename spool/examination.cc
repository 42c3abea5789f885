#include "spool/examination.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "spool/marker_stripper.h"
#include "spool/paths.h"
#include "spool/spool_errors.h"

namespace spoolpacer {

namespace {

// Publishing a message whose sources then cannot be removed would publish
// it again after every restart, so that is found out before anything is
// written. Both files share one directory; whether it lets anything be
// removed at all is the cycle's business.
void checkRemovable(const SourceFile& body, const SourceFile& header) {
  platform::FileInfo directory;
  if (platform::fileSystem().status(directoryOf(header.path()), true, directory)) return;
  // An immutable or append-only file (a backup's or a legal hold's), or
  // one in such a directory, cannot be removed by anyone, root included.
  for (const SourceFile* file : {&body, &header}) {
    if (directory.pinned || file->entry().pinned ||
        !platform::mayRemoveFrom(directory, file->entry())) {
      throw UnreadableFile(std::make_error_code(std::errc::operation_not_permitted),
                           "Cannot remove " + file->path());
    }
  }
}

// An existing output file is replaced only by a message of exactly its
// name. Where the output folds case, X.eml would otherwise replace x.eml,
// another message, and both would count as delivered.
void checkNoCaseTwin(const std::string& outputDirectory, const std::string& destination) {
  platform::FileInfo existing;
  if (platform::fileSystem().status(destination, false, existing)) return;  // nothing to replace
  const std::string name = fileNameOf(destination);
  if (!platform::hasEntryNamed(outputDirectory, name)) {
    // Renamed onto, the name would replace that other file.
    throw UnpublishedFile(platform::isShortNameOfAnother(outputDirectory, name)
                              ? SpoolFault::nameIsAnothersShortName
                              : SpoolFault::nameDiffersInCase,
                          "Cannot write " + destination);
  }
}

// A file's other names (hard links) are made by whoever may write a
// directory, not only by its writer. Where the system lets anyone link any
// file, a bystander who cannot read another's files could link their
// header and body in as a new message, passing the owner rule, and have
// the body published to whomever the header names. So a file with other
// names moves only where the system vouches for every name (it refuses a
// link to anyone who may not read and write the file), or where every name
// it has is the message's own: its two names in the input, or in the
// output, where a move given up after publishing the body left it.
// Where the file's other names are, and who may remove them: the way out
// for a message held back by names someone else made.
std::string otherNamesSaid(const SourceFile& file, std::uint64_t links) {
  const std::string directory = directoryOf(file.path());
  const std::optional<std::vector<std::string>> names = platform::namesIn(directory, file.info());
  if (!names) return {};
  std::vector<std::string> others;
  for (const std::string& name : *names) {
    if (name != file.path()) others.push_back(name);
  }
  const std::uint64_t elsewhere = links - 1 - std::min<std::uint64_t>(others.size(), links - 1);
  if (others.empty() && elsewhere == 0) return {};
  std::string said;
  for (std::size_t i = 0; i < others.size(); ++i) {
    said += (i == 0 ? "; also named " : ", ") + others[i];
  }
  if (elsewhere > 0) {
    said += (others.empty() ? "; " : ", and ") + std::to_string(elsewhere) +
            (elsewhere == 1 ? " name" : " names") + " outside " + directory;
  }
  return said +
         "; anyone who may write a name's folder can remove that name (in a sticky folder, the "
         "file's owner or the folder's), and the message then moves";
}

void checkNamesVouched(const SourceFile& header, const SourceFile& body,
                       const std::vector<std::string>& ownNames) {
  for (const SourceFile* file : {&body, &header}) {
    const std::uint64_t links = file->info().links;
    if (links <= 1) continue;
    if (platform::hardLinksNeedAccess()) return;
    std::uint64_t own = 0;
    for (const std::string& name : ownNames) {
      platform::FileInfo named;
      if (!platform::fileSystem().status(name, false, named) && named.sameFileAs(file->info())) {
        ++own;
      }
    }
    if (links > own) {
      throw UnreadableFile(SpoolFault::unvouchedLinks, "Cannot move " + file->path() + " (" +
                                                           std::to_string(links) + " hard links" +
                                                           otherNamesSaid(*file, links) + ")");
    }
  }
}

// A writer that pauses between writes has no file open while it pauses,
// and where the system watches no file for us (another owner's file
// without the right to, a network file system, Windows between two opens
// of its writer) nothing else would tell that it is not done. The header,
// old enough to move, was written long before.
void checkQuiet(const SourceFile& source) {
  const auto now =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  if (source.info().modifiedNanos > now - kQuietNanos) {
    throw UnreadableFile(platform::FileFault::inUse, "Cannot read " + source.path());
  }
}

// Whether the file at `path` holds exactly what publishing `source` would
// write there: its bytes, with the marker line cut out where `stripped`.
// False where either cannot be read to its end.
bool holdsWhatWouldBePublished(const std::string& path, const SourceFile& source, bool stripped) {
  platform::FileSystem& files = platform::fileSystem();
  platform::FileHandle from = platform::kNoFile;
  platform::FileHandle there = platform::kNoFile;
  platform::FileInfo fromInfo;
  platform::FileInfo thereInfo;
  bool same = !files.openShared(source.location(), from, fromInfo) &&
              !files.openShared(path, there, thereInfo) &&
              (stripped ? thereInfo.size <= fromInfo.size : thereInfo.size == fromInfo.size);
  MarkerStripper stripper;
  std::vector<char> chunk(1 << 16);
  ByteBuffer expected;
  std::vector<char> found;
  std::uint64_t compared = 0;
  for (bool ended = false; same && !ended;) {
    std::size_t got = 0;
    same = !files.read(from, chunk.data(), chunk.size(), got);
    ended = got == 0;
    expected.clear();
    if (!stripped) {
      expected.insert(expected.end(), chunk.begin(), chunk.begin() + static_cast<long>(got));
    } else if (ended) {
      stripper.finish(expected);
    } else {
      stripper.feed(chunk.data(), got, expected);
    }
    found.resize(expected.size());
    for (std::size_t at = 0; same && at < found.size();) {
      std::size_t read = 0;
      same = !files.read(there, found.data() + at, found.size() - at, read) && read > 0;
      at += read;
    }
    same = same && std::equal(expected.begin(), expected.end(), found.begin());
    compared += expected.size();
  }
  for (const platform::FileHandle file : {from, there}) {
    if (file != platform::kNoFile) (void)files.close(file);
  }
  return same && compared == thereInfo.size;
}

}  // namespace

// Both files are checked against the output's free space before anything
// is written: a body that cannot fit would otherwise fill the disk for
// everyone on it, every minute, before failing. On one file system a body
// may only get a second name and take nothing; where it is copied after
// all, the room is checked again, counting it, before the copy begins.
void checkRoom(const std::string& outputDirectory, const std::string& bodyDestination,
               const SourceFile& body, const SourceFile& header, bool stripped, bool bodyCopied) {
  std::uint64_t available = 0;
  if (platform::availableSpace(outputDirectory, available)) return;  // the write will tell
  // Holes are kept, so a body takes what it takes in the input; a header
  // with its marker cut is written out whole.
  platform::FileInfo output;
  const bool maybeLinked = !bodyCopied &&
                           !platform::fileSystem().status(outputDirectory, true, output) &&
                           output.device == body.info().device;
  const std::uint64_t needed = (maybeLinked ? 0 : body.info().allocated) +
                               (stripped ? header.info().size : header.info().allocated);
  if (needed > available) {
    throw UnpublishedFile(std::make_error_code(std::errc::no_space_on_device),
                          "Cannot write " + bodyDestination);
  }
}

// Both files of a message are one writer's. Otherwise anyone who may write
// the input could put their own header (its recipients) beside another's
// body, or their own body under another's header, and publish what they
// could not read; hard links and symbolic links to another's file are the
// same case, as a link and its target must have one owner too.
void checkOneOwner(const SourceFile& header, const SourceFile& body) {
  if (header.info().owner != body.info().owner) {
    throw UnreadableFile(SpoolFault::ownersDiffer,
                         "Cannot move " + header.path() + " with " + body.path());
  }
}

void checkNamesFree(const std::string& outputDirectory, const SourceFile& header,
                    const SourceFile& body, bool stripped, bool leftoverMayStand) {
  const std::string headerName = fileNameOf(header.path());
  const std::string bodyName = fileNameOf(body.path());
  std::vector<std::string> names = headerNamesFor(bodyName);
  if (std::find(names.begin(), names.end(), headerName) == names.end()) {
    names.push_back(headerName);
  }
  names.insert(names.begin(), bodyName);
  std::vector<std::pair<std::string, platform::FileInfo>> standing;
  for (const std::string& name : names) {
    const std::string path = joinPath(outputDirectory, name);
    platform::FileInfo there;
    const std::error_code error = platform::fileSystem().status(path, false, there);
    if (error == std::errc::no_such_file_or_directory) continue;
    // What cannot be looked at cannot be proven free.
    if (error) throw UnpublishedFile(error, "Cannot write " + path);
    standing.emplace_back(name, there);
  }
  if (standing.empty()) return;
  const auto stands = [&](const std::string& name) -> const platform::FileInfo* {
    for (const auto& [each, info] : standing) {
      if (each == name) return &info;
    }
    return nullptr;
  };
  const platform::FileInfo* bodyThere = stands(bodyName);
  const platform::FileInfo* headerThere = stands(headerName);
  const std::size_t own = (bodyThere ? 1 : 0) + (headerThere ? 1 : 0);
  if (own == standing.size() && (!bodyThere || bodyThere->type == platform::FileType::regular) &&
      (!headerThere || headerThere->type == platform::FileType::regular)) {
    const std::string bodyPath = joinPath(outputDirectory, bodyName);
    const bool bodyIsIt = bodyThere && bodyThere->sameFileAs(body.info());
    if (headerThere && bodyThere &&
        (bodyIsIt || holdsWhatWouldBePublished(bodyPath, body, false)) &&
        holdsWhatWouldBePublished(joinPath(outputDirectory, headerName), header, stripped)) {
      // The output holds this very message already (published by a run
      // whose record a power loss took): publishing it again changes
      // nothing a reader can tell, where waiting would send it twice.
      return;
    }
    // Its body under a second name, or what this message's own
    // publication cut short left there: no other message's body, whose
    // header would stand beside it.
    if (!headerThere &&
        (bodyIsIt || (leftoverMayStand && holdsWhatWouldBePublished(bodyPath, body, false)))) {
      return;
    }
  }
  throw EarlierInOutput(joinPath(outputDirectory, standing.front().first));
}

// What the output must allow before anything is taken: room for both
// files, and names that are exactly the message's and free.
void checkOutput(const std::string& outputDirectory, const SourceFile& header,
                 const SourceFile& body, MessageKind kind, const std::string& headerDestination,
                 const std::string& bodyDestination, bool bodyMayBeOwn) {
  checkRoom(outputDirectory, bodyDestination, body, header, kind == MessageKind::HeaderBody, false);
  checkNoCaseTwin(outputDirectory, bodyDestination);
  checkNoCaseTwin(outputDirectory, headerDestination);
  checkNamesFree(outputDirectory, header, body, kind == MessageKind::HeaderBody, bodyMayBeOwn);
}

// Everything a move decides about a message before it takes anything, in
// the order it decides it: whose it is, whether its writer is done, whether
// it can be removed, and what the output allows.
void checkBeforeTaking(MessageKind kind, const SourceFile& header, const SourceFile& body,
                       const std::string& outputDirectory) {
  checkOneOwner(header, body);
  const std::string headerDestination = destinationFor(outputDirectory, header.path());
  const std::string bodyDestination = destinationFor(outputDirectory, body.path());
  checkNamesVouched(header, body, {header.path(), body.path(), headerDestination, bodyDestination});
  checkQuiet(body);
  checkQuiet(header);
  checkRemovable(body, header);
  checkOutput(outputDirectory, header, body, kind, headerDestination, bodyDestination);
}

}  // namespace spoolpacer
