/*
 * Reports what waits in the input directory and what the mover would do with it now, as text or
 * JSON. reportQueue hands judgeQueue a callback that feeds a Writer; judgeQueue lists the
 * directory once, passes on unfollowable links, then kept messages, then queued ones from the
 * oldest, and returns the tally of bodies without a header. Each finding travels as a
 * QueuedMessage whose reason is a key of reasonKeys. The Writer must see begin, then the messages,
 * then end, because end closes what begin opened and prints the counts gathered in between.
 */
#include "spool/queue_report.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "spool/console_text.h"
#include "spool/examination.h"
#include "spool/keeping.h"
#include "spool/kept_message.h"
#include "spool/pace.h"
#include "spool/paths.h"
#include "spool/spool_errors.h"
#include "spool/spool_message.h"
#include "spool/spool_queue.h"

namespace spoolpacer {

namespace {

// Read from the system clock, since the result is compared with the files' last-write times, which
// count from the same epoch.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "3d 4h", "1h 2m", "45m 10s", "12s": the two largest units.
std::string duration(std::int64_t seconds) {
  // The sign is taken off first, so that the divisions below see a positive number: -90 becomes
  // "-" and then "1m 30s".
  if (seconds < 0) return "-" + duration(-seconds);
  const std::pair<std::int64_t, const char*> units[] = {
      {86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  std::string text;
  int shown = 0;
  for (const auto& [size, unit] : units) {
    if (shown == 2) break;
    const std::int64_t count = seconds / size;
    // Leading units that are zero are passed over, except seconds, so that 0 still yields "0s"
    // rather than nothing.
    if (count == 0 && shown == 0 && size != 1) continue;
    // A zero right after the first unit ends the text instead of letting a smaller unit in: 86460
    // seconds is one day and one minute, and is shown as "1d".
    if (count == 0 && shown > 0) break;
    if (!text.empty()) text += ' ';
    text += std::to_string(count) + unit;
    // The remainder goes to the next unit: 93784 gives 1 day and leaves 7384, which gives 2 hours,
    // so the text is "1d 2h" and the minutes are dropped.
    seconds -= count * size;
    ++shown;
  }
  return text;
}

// `text` as a JSON string. Bytes that are not UTF-8 (a name from another
// encoding) become U+FFFD: JSON has no way to carry them.
std::string jsonString(std::string_view text) {
  // Copies valid UTF-8 through as it stands and escapes just the quote, the backslash and control
  // characters. The loop advances i itself, by one byte or by a whole sequence.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '"' || byte == '\\') {
        out += '\\';
        out += static_cast<char>(byte);
      } else if (byte < 0x20) {
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    // The length a lead byte announces, and the smallest code point of that
    // length, so that overlong forms and surrogates are refused too.
    std::size_t length = 0;
    std::uint32_t point = 0;
    std::uint32_t least = 0;
    // The bits the lead byte contributes are kept in point. A byte that matches none of these
    // patterns, such as a stray continuation byte, leaves length at 0 and is refused below.
    if ((byte & 0xe0) == 0xc0) {
      length = 2, point = byte & 0x1f, least = 0x80;
    } else if ((byte & 0xf0) == 0xe0) {
      length = 3, point = byte & 0x0f, least = 0x800;
    } else if ((byte & 0xf8) == 0xf0) {
      length = 4, point = byte & 0x07, least = 0x10000;
    }
    // The length is checked against the end of the text before any continuation byte is read, so a
    // sequence cut short at the end never causes a read past it.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      // Each continuation byte adds six bits: C3 A9 starts as 0x03, and 0x03 << 6 | 0x29 gives
      // 0xE9, which is at least 0x80 and so accepted. C0 AF gives 0x2F, below 0x80, and is refused
      // as overlong.
      point = point << 6 | (next & 0x3f);
    }
    valid = valid && point >= least && point <= 0x10ffff && (point < 0xd800 || point > 0xdfff);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // Just one byte is skipped, so that decoding resumes at the very next one and a valid
      // character after a bad byte is kept. A broken sequence of several bytes may therefore yield
      // several replacement characters.
      out += "\\ufffd";
      ++i;
    }
  }
  out += '"';
  return out;
}

// These words go into both report formats, so changing one changes what readers of the JSON see.
std::string_view actionName(QueuedMessage::Action action) {
  switch (action) {
    case QueuedMessage::Action::move:
      return "move";
    case QueuedMessage::Action::wait:
      return "wait";
    case QueuedMessage::Action::skip:
      return "skip";
  }
  return "skip";
}

// What a failure of examine means for the message: whether it waits
// (something that passes by itself) or is skipped (something someone must
// change), and the key of its reason. Nothing where the message is gone.
std::optional<std::pair<QueuedMessage::Action, std::string>> judge(const std::system_error& error,
                                                                   const SpoolMessage& message,
                                                                   std::int64_t now) {
  using Action = QueuedMessage::Action;
  const std::error_code code = error.code();
  const std::string what = error.what();
  // An error code does not say which of the two files it concerns, so the file is found by the
  // text of the message. The colon keeps a path from matching a longer one that begins with it.
  // The judgement depends on this wording: a change to "Cannot read " where the errors are made
  // must be repeated here.
  const auto names = [&](const std::string& path) {
    return what.find("Cannot read " + path + ":") != std::string::npos;
  };
  if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) {
    // A missing body counts as waiting only when the error names the body and not the header. In
    // the other cases the message is taken to be gone and gets no entry in the report.
    if (names(message.getBodyPath()) && !names(message.getHeaderPath())) {
      return std::pair{Action::wait, std::string("body-missing")};
    }
    return std::nullopt;  // taken meanwhile
  }
  if (code == platform::FileFault::inUse) {
    // The header is assumed when the error does not name the body.
    const std::string& path =
        names(message.getBodyPath()) ? message.getBodyPath() : message.getHeaderPath();
    platform::FileInfo file;
    // Since now is the start of the examination, a file written after it counts as recent too.
    // When its status cannot be read, the reason falls back to "in-use".
    const bool recent = !platform::fileSystem().status(path, true, file) &&
                        file.modifiedNanos > now * 1'000'000'000 - SpoolMessage::kQuietNanos;
    return std::pair{Action::wait, std::string(recent ? "written-recently" : "in-use")};
  }
  if (code == SpoolFault::earlierInOutput) {
    return std::pair{Action::wait, std::string("earlier-in-output")};
  }
  // These three faults mean that the file moved under the examination, so a later look may find it
  // settled: the message waits rather than being skipped.
  if (code == SpoolFault::changed || code == SpoolFault::replaced || code == SpoolFault::shrank) {
    return std::pair{Action::wait, std::string("changing")};
  }
  // Faults that do not pass by themselves, each with its key. Two codes may share a key, as the
  // two for "not-a-file" do. A key added here needs an entry in reasonKeys, whose at() throws for
  // an unknown one.
  const std::pair<std::error_code, const char*> skips[] = {
      {SpoolFault::ownersDiffer, "owners-differ"},
      {SpoolFault::linkOwnerDiffers, "link-owner-differs"},
      {SpoolFault::unvouchedLinks, "hard-links"},
      {SpoolFault::nameDiffersInCase, "case-twin"},
      {SpoolFault::nameIsAnothersShortName, "short-name"},
      {SpoolFault::notRegularFile, "not-a-file"},
      {std::make_error_code(std::errc::is_a_directory), "not-a-file"},
      {std::make_error_code(std::errc::no_space_on_device), "no-room"},
      {std::make_error_code(std::errc::operation_not_permitted), "cannot-remove"},
      {std::make_error_code(std::errc::permission_denied), "unreadable"},
  };
  for (const auto& [fault, key] : skips) {
    if (code == fault) return std::pair{Action::skip, std::string(key)};
  }
  // A code not listed above still gets a reason, so that a message that does not move is never
  // counted under an empty key.
  return std::pair{Action::skip, std::string("other")};
}

// Writes the messages and the summary as they come.
class Writer {
 public:
  // The settings and the stream are held by reference and must outlive the writer.
  Writer(const MoverSettings& settings, ReportFormat format, std::ostream& out, std::int64_t now)
      : settings(settings), format(format), out(out), now(now) {}

  // In JSON this leaves the object and its "messages" array open; end closes both.
  void begin() {
    if (format == ReportFormat::json) {
      out << "{\"input\":" << jsonString(settings.inputDirectory)
          << ",\"output\":" << jsonString(settings.outputDirectory)
          << ",\"delayMinutes\":" << settings.delay << ",\"reportedAt\":" << jsonString(stamp())
          << ",\"messages\":[";
    } else {
      out << "Queue of " << printable(settings.inputDirectory) << " for "
          << printable(settings.outputDirectory) << ", delay " << settings.delay << " minutes, at "
          << stamp() << "\n";
    }
  }

  void message(const QueuedMessage& m) {
    // Counted before the format is looked at, so both formats end with the same totals.
    count(m);
    if (format == ReportFormat::json) {
      // The comma goes before each message but the first, so none is left dangling after the last,
      // whose place is not known while messages stream in.
      out << (first ? "" : ",") << "\n{\"header\":" << jsonString(m.header) << ",\"bodyBytes\":";
      if (m.bodyBytes) {
        out << *m.bodyBytes;
      } else {
        out << "null";
      }
      out << ",\"ageSeconds\":" << m.ageSeconds
          << ",\"oldEnoughInSeconds\":" << m.oldEnoughInSeconds << ",\"action\":\""
          << actionName(m.action)
          << "\",\"reason\":" << (m.reason.empty() ? "null" : jsonString(m.reason))
          << ",\"detail\":" << (m.detail.empty() ? "null" : jsonString(m.detail)) << "}";
      first = false;
      return;
    }
    out << printableName(m.header) << "  "
        << (m.bodyBytes ? "body " + std::to_string(*m.bodyBytes) + " bytes" : "no body") << "  age "
        << duration(m.ageSeconds) << "  "
        << (m.oldEnoughInSeconds == 0 ? std::string("old enough now")
                                      : "old enough in " + duration(m.oldEnoughInSeconds))
        << "  " << actionName(m.action);
    // For this reason the detail holds the name of the file in the output and not an error text,
    // so it becomes part of the sentence instead of following in brackets.
    if (m.reason == "earlier-in-output") {
      // The file it waits for, by name: what the operator looks for.
      out << ": the output still holds an earlier " << printable(m.detail);
    } else {
      if (!m.reason.empty()) out << ": " << reasonKeys().at(m.reason);
      if (!m.detail.empty()) out << " (" << printable(m.detail) << ")";
    }
    out << "\n";
  }

  // Whether anything old enough is held back.
  bool end(const HeaderlessBodies& headerless) {
    // The product is in milliseconds and the division drops the fraction: 10 messages at a pace of
    // 250 ms give 2500 / 1000, shown as 2 seconds. The count is capped for paceMillis alone, which
    // takes 32 bits; the multiplication uses the full count.
    const std::int64_t drain =
        static_cast<std::int64_t>(toMove) *
        paceMillis(static_cast<std::int32_t>(std::min<std::uint64_t>(
            toMove, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())))) /
        1000;
    std::uint64_t heldBack = 0;
    // Summed from the reasons, so the total always agrees with the breakdown printed beside it.
    for (const auto& [key, number] : held) heldBack += number;
    if (format == ReportFormat::json) {
      out << (first ? "" : "\n") << "],\n\"summary\":{\"queued\":" << queued
          << ",\"oldEnough\":" << oldEnough << ",\"toMove\":" << toMove
          << ",\"heldBack\":" << heldBack << ",\"heldBackByReason\":{";
      bool firstReason = true;
      // The map is ordered, so the reasons come out sorted by key, the same way on each run.
      for (const auto& [key, number] : held) {
        out << (firstReason ? "" : ",") << jsonString(key) << ":" << number;
        firstReason = false;
      }
      out << "},\"tooYoung\":" << tooYoung << ",\"oldestAgeSeconds\":";
      if (oldest) {
        out << *oldest;
      } else {
        out << "null";
      }
      out << ",\"bodiesWithoutHeader\":" << headerless.count
          << ",\"oldestBodyWithoutHeaderAgeSeconds\":";
      if (headerless.oldestAgeSeconds) {
        out << *headerless.oldestAgeSeconds;
      } else {
        out << "null";
      }
      out << ",\"drainSeconds\":" << drain << "}}\n";
    } else {
      out << "Queued: " << queued << ", old enough: " << oldEnough << ", to move now: " << toMove
          << ", held back: " << heldBack;
      if (heldBack != 0) {
        out << " (";
        bool firstReason = true;
        for (const auto& [key, number] : held) {
          out << (firstReason ? "" : ", ") << reasonKeys().at(key) << ": " << number;
          firstReason = false;
        }
        out << ")";
      }
      out << ", too young: " << tooYoung;
      if (oldest) out << ", oldest: " << duration(*oldest);
      // Bodies without a header are shown apart and do not count as held back, so they do not
      // affect the result of this method.
      if (headerless.count != 0) {
        out << ", bodies without a header: " << headerless.count
            << " (oldest: " << duration(headerless.oldestAgeSeconds.value_or(0)) << ")";
      }
      out << ", drains in about " << duration(drain) << " at the mover's pace\n";
    }
    out.flush();
    // Messages that are merely too young do not count here, but those dated ahead do, as count
    // files them under held.
    return heldBack != 0;
  }

 private:
  void count(const QueuedMessage& m) {
    ++queued;
    if (!oldest || m.ageSeconds > *oldest) oldest = m.ageSeconds;
    // The reason decides, not the action: a message that is too young also has the action wait and
    // would otherwise end up among those held back.
    if (m.reason == "too-young") {
      ++tooYoung;
      return;
    }
    // A message dated ahead is not old enough yet, but it goes on to be counted as held back. The
    // number held back can therefore exceed old enough minus to move.
    if (m.reason != "dated-ahead") ++oldEnough;
    if (m.action == QueuedMessage::Action::move) {
      ++toMove;
    } else {
      ++held[m.reason];
    }
  }

  std::string stamp() const {
    // Formatted from the time given to the constructor, not the current one. The text takes 20
    // characters and its terminator, well within the buffer.
    const std::tm utc = platform::utcTime(static_cast<std::time_t>(now));
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
  }

  const MoverSettings& settings;
  const ReportFormat format;
  std::ostream& out;
  const std::int64_t now;
  bool first = true;
  std::uint64_t queued = 0;
  std::uint64_t oldEnough = 0;
  std::uint64_t toMove = 0;
  std::uint64_t tooYoung = 0;
  std::optional<std::int64_t> oldest;
  std::map<std::string, std::uint64_t> held;
};

}  // namespace

// The keys are what the JSON carries and what the code compares with; the values are wording for
// the text report alone. Renaming a key means changing the literals in judge, count, message,
// reportKept, dateAll and judgeOne as well.
const std::map<std::string, std::string>& reasonKeys() {
  static const std::map<std::string, std::string> keys = {
      {"too-young", "too young"},
      {"dated-ahead", "dated in the future"},
      {"body-missing", "body missing"},
      {"in-use", "a writer at work"},
      {"written-recently", "written a moment ago"},
      {"changing", "changing while looked at"},
      {"earlier-in-output", "the output still holds an earlier message of its name"},
      {"owners-differ", "different owners"},
      {"link-owner-differs", "a link and its target have different owners"},
      {"hard-links", "hard links"},
      {"case-twin", "an output name in other letter case"},
      {"short-name", "an output name that is another file's short name"},
      {"not-a-file", "not a regular file"},
      {"no-room", "no room in the output"},
      {"cannot-remove", "cannot be removed"},
      {"unreadable", "unreadable"},
      {"kept-untrusted", "kept where others may change it"},
      {"kept-apart", "kept apart from a header not its own"},
      {"kept-other-account", "kept by another account's spoolpacer"},
      {"other", "cannot move"},
  };
  return keys;
}

namespace {

std::string_view stateName(KeptMessage::State state) {
  switch (state) {
    case KeptMessage::State::partial:
      return "taken in part, to be put back";
    case KeptMessage::State::taken:
      return "taken, to be published";
    case KeptMessage::State::publishing:
      return "being published";
    case KeptMessage::State::published:
      return "published, to be dropped";
  }
  return "";
}

// The file in the output a kept message waits for, if any: the next
// cycle would publish it but for that.
std::optional<std::string> earlierInOutput(const MoverSettings& settings, const KeptMessage& kept) {
  // Only a message taken whole can be held up by a name in the output; one taken in part or
  // already published has no renames to wait for, and without both names there is nothing to
  // compare.
  if ((kept.state != KeptMessage::State::taken && kept.state != KeptMessage::State::publishing) ||
      kept.headerName.empty() || kept.bodyName.empty()) {
    return std::nullopt;
  }
  try {
    // Opened just to look, so that a report keeps no writer away from the files.
    const SourceFile header(kept.keptPath(kept.headerName), Opening::toLook);
    const SourceFile body(kept.keptPath(kept.bodyName), Opening::toLook);
    // The last argument lets the message's own body stand in the output when publishing had begun,
    // since an interrupted move may have left it there.
    checkNamesFree(settings.outputDirectory, header, body, isHeaderFile(kept.headerName),
                   kept.state == KeptMessage::State::publishing);
  } catch (const EarlierInOutput& error) {
    // This handler must come before the next one, because EarlierInOutput is itself a
    // std::system_error and would be swallowed there.
    return error.earlier();
  } catch (const std::system_error&) {
    // The next cycle says what it is.
  }
  return std::nullopt;
}

// What the mover has taken and not delivered: in its keepings, which the
// next cycle finishes, and in keepings others may change now, which it
// leaves to the operator.
void reportKept(const MoverSettings& settings, std::int64_t now, const KeepingsFound& found,
                const std::function<void(const QueuedMessage&)>& each) {
  // 0 stands for this account's own keepings, 1 for those others may change, 2 for those of other
  // accounts. The number picks the list here and the reason below.
  for (const int trust : {0, 1, 2}) {
    const bool trusted = trust == 0;
    for (const std::string& keeping : trust == 0   ? found.own
                                      : trust == 1 ? found.untrusted
                                                   : found.others) {
      for (const KeptMessage& kept : keptIn(keeping, settings.inputDirectory)) {
        const std::string& name = kept.name();
        if (name.empty()) continue;
        QueuedMessage m;
        const std::string path = kept.keptPath(name);
        // Shows the path relative to the input directory: with "/in" as input, "/in/k/a" loses 3 +
        // 1 characters and becomes "k/a". The min keeps substr from throwing if the path is
        // shorter than that.
        m.header = path.substr(std::min(path.size(), settings.inputDirectory.size() + 1));
        platform::FileInfo info;
        // A failed status leaves the age at its default; the message is reported all the same.
        if (!platform::fileSystem().status(path, false, info)) {
          m.ageSeconds = now - info.modifiedNanos / 1'000'000'000;
        }
        if (!kept.bodyName.empty() &&
            !platform::fileSystem().status(kept.keptPath(kept.bodyName), false, info)) {
          m.bodyBytes = info.size;
        }
        // Asked first, because a message that stays apart is not finished by the next cycle and
        // must not be announced as moving.
        if (trusted && staysApart(kept)) {
          m.action = QueuedMessage::Action::skip;
          m.reason = "kept-apart";
          m.detail = putBackWarning(kept, SpoolFault::notItsHeader);
        } else if (trusted) {
          m.action = QueuedMessage::Action::move;
          m.detail = "kept in " + kept.directory + ", " + std::string(stateName(kept.state)) +
                     ": the next cycle finishes it";
          // Overrides the move set just above: the next cycle would finish this message but for
          // the earlier file, so it is shown as waiting for it.
          if (const std::optional<std::string> earlier = earlierInOutput(settings, kept)) {
            m.action = QueuedMessage::Action::wait;
            m.reason = "earlier-in-output";
            m.detail = *earlier;
          }
        } else if (trust == 2) {
          m.action = QueuedMessage::Action::skip;
          m.reason = "kept-other-account";
          m.detail = "kept in " + kept.directory + ", " + std::string(stateName(kept.state)) +
                     ": run spoolpacer as the owner of " + keeping + " once to finish it";
        } else {
          m.action = QueuedMessage::Action::skip;
          m.reason = "kept-untrusted";
          m.detail = "kept in " + kept.directory + ", " + std::string(stateName(kept.state)) +
                     ": make " + keeping + " writable by this account only again";
        }
        each(m);
      }
    }
  }
}

}  // namespace

namespace {

// The bodies of `bodies` whose header `queue` does not hold, and the oldest
// one's age.
HeaderlessBodies findHeaderless(const SpoolQueue& queue, const SpoolQueue& bodies,
                                const OpenDirectory& opened, std::int64_t now) {
  HeaderlessBodies found;
  // With no bodies to look up, the sort of the whole queue is saved.
  if (bodies.size() == 0) return found;
  // An index sorted by name allows a binary search for each body without copying the names or
  // disturbing the queue's own order.
  std::vector<std::uint32_t> byName(queue.size());
  for (std::size_t i = 0; i < byName.size(); ++i) byName[i] = static_cast<std::uint32_t>(i);
  std::sort(byName.begin(), byName.end(),
            [&](std::uint32_t a, std::uint32_t b) { return queue.nameAt(a) < queue.nameAt(b); });
  const auto queued = [&](const std::string& header) {
    const auto at = std::lower_bound(
        byName.begin(), byName.end(), header,
        [&](std::uint32_t i, const std::string& name) { return queue.nameAt(i) < name; });
    return at != byName.end() && queue.nameAt(*at) == header;
  };
  for (std::size_t j = 0; j < bodies.size(); ++j) {
    const std::string body(bodies.nameAt(j));
    // A body name may belong to more than one possible header name; finding any of them in the
    // queue is enough.
    const std::vector<std::string> headers = headerNamesFor(body);
    // The queue holds the names as listed, so a body whose header was taken after the listing is
    // not counted as headerless.
    if (std::any_of(headers.begin(), headers.end(), queued)) continue;
    platform::FileInfo info;
    if (opened.files.statusIn(opened.handle, bodies.directory(), body, true, info) ||
        info.type != platform::FileType::regular) {
      continue;  // gone meanwhile, or no file to send
    }
    ++found.count;
    const std::int64_t age = now - info.modifiedNanos / 1'000'000'000;
    if (!found.oldestAgeSeconds || age > *found.oldestAgeSeconds) found.oldestAgeSeconds = age;
  }
  return found;
}

}  // namespace

namespace {

// A message's age and its place in the queue, 8 bytes each.
struct Dated {
  std::int32_t age;
  std::uint32_t index;
};

// Every message's age, oldest first; one whose age cannot be read is
// handed to `each` at once as unreadable, one gone meanwhile left out.
std::vector<Dated> dateAll(const SpoolQueue& queue, const OpenDirectory& opened,
                           const std::function<void(const QueuedMessage&)>& each,
                           const std::function<void()>& progress) {
  std::vector<Dated> dated;
  dated.reserve(queue.size());
  for (std::size_t i = 0; i < queue.size(); ++i) {
    // Called at the first message and then at each thousandth, so that a long queue shows life
    // without a call per message.
    if (progress && i % 1000 == 0) progress();
    platform::FileInfo header;
    std::optional<std::int32_t> age;
    try {
      const std::error_code error =
          opened.files.statusIn(opened.handle, queue.directory(), queue.nameAt(i), true, header);
      // The path is handed over as a function, so that it need not be put together for each
      // message beforehand.
      age = SpoolMessage::ageFrom(error, header, [&] { return queue.headerPathAt(i); });
    } catch (const std::system_error& error) {
      QueuedMessage m;
      m.header = std::string(queue.nameAt(i));
      m.action = QueuedMessage::Action::skip;
      m.reason = "unreadable";
      m.detail = error.what();
      each(m);
      continue;
    }
    if (age) dated.push_back({*age, static_cast<std::uint32_t>(i)});
  }
  // Larger ages come first, 300 before 120. The sort is stable, so messages of equal age keep the
  // order of the queue.
  std::stable_sort(dated.begin(), dated.end(),
                   [](const Dated& a, const Dated& b) { return a.age > b.age; });
  return dated;
}

// One message, `age` seconds old, as the mover would see it now; nothing
// where it was taken meanwhile.
std::optional<QueuedMessage> judgeOne(const MoverSettings& settings, const SpoolQueue& queue,
                                      const OpenDirectory& opened, const Dated& dated,
                                      std::int64_t now) {
  const SpoolMessage message = queue.at(dated.index);
  QueuedMessage m;
  m.header = std::string(queue.nameAt(dated.index));
  m.ageSeconds = dated.age;
  platform::FileInfo body;
  // Only fills in the size for the report. When the body is missing or no regular file, bodyBytes
  // stays empty and examine decides below what that means.
  if (!opened.files.statusIn(opened.handle, queue.directory(), fileNameOf(message.getBodyPath()),
                             true, body) &&
      body.type == platform::FileType::regular) {
    m.bodyBytes = body.size;
  }
  if (!SpoolMessage::isOldEnough(dated.age, settings.delay)) {
    // The age at which it is, in whole minutes, more than the delay.
    const std::int64_t threshold = (static_cast<std::int64_t>(settings.delay) + 1) * 60;
    // At least 1, since the text report takes 0 to mean "old enough now".
    m.oldEnoughInSeconds = std::max<std::int64_t>(1, threshold - dated.age);
    m.action = QueuedMessage::Action::wait;
    m.reason = "too-young";
    if (SpoolMessage::isDatedAhead(dated.age)) {
      m.reason = "dated-ahead";
      m.detail = SpoolMessage::datedAheadWarning(message.getHeaderPath());
    }
    return m;
  }
  try {
    // When this does not throw, nothing stands in the way, and the message keeps the action and
    // the empty reason it was made with.
    message.examine(settings.outputDirectory);
  } catch (const std::system_error& error) {
    const auto judged = judge(error, message, now);
    if (!judged) return std::nullopt;
    m.action = judged->first;
    m.reason = judged->second;
    m.detail = error.what();
    // The error text is replaced by the bare name of the file waited for, which is what the text
    // report puts into its sentence.
    if (const auto* earlier = dynamic_cast<const EarlierInOutput*>(&error)) {
      m.detail = earlier->earlier();
    }
  }
  return m;
}

}  // namespace

HeaderlessBodies judgeQueue(const MoverSettings& settings,
                            const std::function<void(const QueuedMessage&)>& each,
                            const std::function<void()>& progress) {
  // Taken once, so that the ages worked out here from last-write times all refer to the same
  // moment.
  const std::int64_t now = nowSeconds();
  // A link the listing cannot follow is reported as the mover warns of it.
  std::vector<QueuedMessage> unlisted;
  SpoolQueue queue;
  // One listing for the messages, the bodies and the keepings, as the
  // mover's own cycle makes.
  SpoolQueue bodies;
  // This queue is filled by hand from the listing below and never lists anything itself;
  // findHeaderless later asks it for its directory.
  bodies.clear(settings.inputDirectory);
  std::vector<std::string> directories;
  queue.list(
      settings.inputDirectory, progress,
      [&](const std::string& text) {
        QueuedMessage m;
        m.action = QueuedMessage::Action::skip;
        m.reason = "unreadable";
        m.detail = text;
        unlisted.push_back(std::move(m));
      },
      [&](std::string_view name, platform::EntryType type) {
        // The two tests do not exclude each other: an entry whose type the listing cannot tell may
        // land in both lists. findHeaderless checks the type again before it counts a body.
        if (platform::mayBeDirectory(type)) directories.emplace_back(name);
        if (type != platform::EntryType::directory && isBodyRoleName(name)) bodies.add(name);
      });
  // Held back until the listing has succeeded, because the first call of each makes reportQueue
  // begin its output.
  for (const QueuedMessage& m : unlisted) each(m);
  reportKept(settings, now, sortKeepings(settings.inputDirectory, std::move(directories)), each);
  // The status calls for the queue's headers and bodies share this one open directory.
  const OpenDirectory opened(platform::fileSystem(), queue.directory());
  const std::vector<Dated> dated = dateAll(queue, opened, each, progress);
  for (std::size_t k = 0; k < dated.size(); ++k) {
    if (progress && k % 1000 == 0) progress();
    if (const std::optional<QueuedMessage> m = judgeOne(settings, queue, opened, dated[k], now)) {
      each(*m);
    }
  }
  // Done last, on the names gathered by the same listing as the queue, so that a message arriving
  // meanwhile does not appear as a body without its header.
  return findHeaderless(queue, bodies, opened, now);
}

bool reportQueue(const MoverSettings& settings, ReportFormat format, std::ostream& out,
                 const std::function<void()>& progress) {
  // The time printed in the report is taken here, a moment before judgeQueue takes its own for the
  // ages.
  Writer writer(settings, format, out, nowSeconds());
  // Listed before anything is written: a spool that cannot be listed gets
  // no report at all.
  bool begun = false;
  const HeaderlessBodies headerless = judgeQueue(
      settings,
      [&](const QueuedMessage& m) {
        // exchange returns the old value and sets the flag in one step, so begin runs before the
        // first message and not again.
        if (!std::exchange(begun, true)) writer.begin();
        writer.message(m);
      },
      progress);
  // With no message to trigger it, begin is called here, so that an empty queue still gets a
  // complete report.
  if (!begun) writer.begin();
  return writer.end(headerless);
}

}  // namespace spoolpacer
