#include "spool/spool_mover.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <filesystem>

#include "app/options.h"
#include "forwarding_file_system.h"
#include "platform/platform.h"
#include "platform/test_overrides.h"
#include "test_support.h"

namespace spoolpacer {
namespace {

using testing::exists;
using testing::listDirectory;
using testing::readFile;
using testing::setAge;
using testing::TempDir;
using testing::writeFile;

// In seconds: 1860 is one minute past the thirty minutes of the delay, and kYoung's 1740 is one
// minute short of it. A test that ran longer than that minute would see its young files become
// eligible.
constexpr long kOld = 31 * 60;  // eligible with the default delay of 30
constexpr long kYoung = 29 * 60;

// GoogleTest builds a new fixture for each test, so both directories start empty and the list of
// pauses starts fresh.
class SpoolMoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook holds this fixture's address, so TearDown has to remove it before the fixture is
    // destroyed.
    platform::overrideSleepMillis([this](std::int32_t millis) { pauses.push_back(millis); });
    options.inputDirectory = in.path();
    options.outputDirectory = out.path();
  }
  void TearDown() override { platform::overrideSleepMillis({}); }

  // The body gets a fixed age of an hour, so the age passed in, which goes to the header, is what
  // makes a pair old or young. Ages are set after both writes, because writing makes a file new
  // again. The body text names its header, which lets a test see that the right body travelled
  // with it.
  void addPair(const std::string& header, const std::string& body, long age,
               const std::string& headerText = "H\r\n") {
    writeFile(in / body, "body of " + header);
    writeFile(in / header, headerText);
    setAge(in / header, age);
    setAge(in / body, 3600);
  }

  // One scan and one processQueue; returns the status line and warnings.
  std::pair<std::string, std::string> cycle(SpoolMover& mover) {
    // The captures last for this one call, so the next cycle starts with empty text and a warning
    // that is not repeated shows as an empty string.
    testing::CapturedStream stdoutText(std::cout);
    testing::CapturedStream stderrText(std::cerr);
    mover.scan();
    mover.processQueue();
    return {stdoutText.text(), stderrText.text()};
  }

  // Full paths, sorted because a directory is listed in no particular order.
  std::vector<std::string> queuedHeaders(const SpoolMover& mover) {
    std::vector<std::string> names;
    for (const SpoolMessage& m : mover.getQueue()) names.push_back(m.getHeaderPath());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir in;
  TempDir out;
  Options options;
  // Milliseconds of each requested sleep, in the order requested.
  std::vector<std::int32_t> pauses;
};

// A backlog of thousands, with young messages and files of no message
// among them: queued in the order the directory lists them, the old ones
// moved in queue order, and the status line as ever.
TEST_F(SpoolMoverTest, ALargeSpoolIsQueuedAndMovedInListingOrder) {
  constexpr int kMessages = 3000;
  for (int i = 0; i < kMessages; ++i) {
    const std::string n = std::to_string(i);
    // The old ones are 0, 150, 300 and so on to 2850, which makes 20 of 3000. As 150 is a multiple
    // of 3, they all take the first naming below and are .hdr messages.
    const long age = i % 150 == 0 ? kOld : kYoung;
    if (i % 3 == 0) addPair("m" + n + ".hdr", "m" + n + ".eml", age);
    // The body's name has d where the header has q or Q, so d1.smd belongs to q1.smd and does not
    // start a message itself.
    if (i % 3 == 1) addPair("q" + n + ".smd", "d" + n + ".smd", age);
    if (i % 3 == 2) addPair("Q" + n + ".smd", "d" + n + ".smd", age);
    if (i % 7 == 0) writeFile(in / ("note" + n + ".txt"), "x");
  }
  // States the naming rule a second time, so that the expected list does not depend on the code
  // being tested. The suffix is checked first, which means front() is not called on an empty name.
  const auto startsMessage = [](const std::string& name) {
    return name.ends_with(".hdr") ||
           (name.ends_with(".smd") && (name.front() == 'q' || name.front() == 'Q'));
  };
  std::vector<std::string> listed;
  // Left unsorted, since the order itself is compared. The test changes nothing in the directory
  // between this listing and the scan.
  for (const auto& entry : std::filesystem::directory_iterator(in.path())) {
    const std::string name = entry.path().filename().string();
    if (startsMessage(name)) listed.push_back(name);
  }
  // Each pause follows a move: the header that arrived since the last one
  // tells which message it was.
  std::vector<std::string> moved;
  // Takes the place of the fixture's recorder, so pauses stays empty in this test. The hook refers
  // to local variables and is of use only while the test body runs.
  platform::overrideSleepMillis([&](std::int32_t) {
    for (const std::string& name : listDirectory(out.path())) {
      if (startsMessage(name) && std::find(moved.begin(), moved.end(), name) == moved.end()) {
        moved.push_back(name);
      }
    }
  });

  SpoolMover mover(options);
  testing::CapturedStream status(std::cout);
  testing::CapturedStream warnings(std::cerr);
  mover.scan();
  std::vector<std::string> queued;
  for (const SpoolMessage& m : mover.getQueue()) {
    // Cuts off the input path and the separator after it, leaving the bare name that the listing
    // holds.
    queued.push_back(m.getHeaderPath().substr(in.path().size() + 1));
  }
  EXPECT_EQ(queued, listed);
  std::vector<std::string> old;
  for (const std::string& name : queued) {
    // Five characters are not digits: the first letter and the four of the extension. For m150.hdr
    // the size is 8, so three characters from position 1 give 150.
    const std::string digits = name.substr(1, name.size() - 5);
    if (std::stoi(digits) % 150 == 0) old.push_back(name);
  }
  mover.processQueue();
  // The first number counts the whole queue, young messages included; the second counts only those
  // moved.
  EXPECT_EQ(status.text(), "Queue: 3000 Processed: 20\n");
  EXPECT_EQ(warnings.text(), "");
  EXPECT_EQ(moved, old);
  EXPECT_EQ(mover.getQueue().size(), 3000u) << "processQueue leaves the queue alone";
}

TEST_F(SpoolMoverTest, ScanQueuesOnlyRegularFilesThatStartAMessage) {
  for (const char* name : {"a.hdr", "a.eml", "q7.smd", "d7.smd", "notes.txt", "target"}) {
    writeFile(in / name, "x");
  }
  std::filesystem::create_directory(in / "b.hdr");
  std::filesystem::create_directory(in / "sub");
  writeFile(in / "sub/deep.hdr", "x");
  // A link counts as what it points to: link.hdr leads to a regular file and is queued, whereas
  // dangling.hdr leads nowhere and is passed over without a warning.
  ASSERT_EQ(symlink((in / "target").c_str(), (in / "link.hdr").c_str()), 0);
  ASSERT_EQ(symlink((in / "missing").c_str(), (in / "dangling.hdr").c_str()), 0);
  // A link that cannot be followed is one bad entry, not a broken listing.
  ASSERT_EQ(symlink("loop.hdr", (in / "loop.hdr").c_str()), 0);

  SpoolMover mover(options);
  testing::CapturedStream warnings(std::cerr);
  mover.scan();
  EXPECT_EQ(queuedHeaders(mover),
            (std::vector<std::string>{in / "a.hdr", in / "link.hdr", in / "q7.smd"}));
  // The whole text is compared, so this also proves that the directories and the dangling link
  // caused no warning.
  EXPECT_EQ(warnings.text(), "Warning: skipped message " + (in / "loop.hdr") + ": Cannot read " +
                                 (in / "loop.hdr") + ": Too many levels of symbolic links\n");
  for (const SpoolMessage& m : mover.getQueue()) {
    if (m.getHeaderPath() == in / "q7.smd") {
      EXPECT_EQ(m.getKind(), MessageKind::QueueData);
      EXPECT_EQ(m.getBodyPath(), in / "d7.smd");
    } else {
      EXPECT_EQ(m.getKind(), MessageKind::HeaderBody);
    }
  }
}

TEST_F(SpoolMoverTest, MissingInputIsWarnedOnceAndKeepsTheLastQueue) {
  writeFile(in / "plain-file", "");
  // One path does not exist and the other is a regular file; both must be waited for and not end
  // the run.
  const std::pair<std::string, std::string> cases[] = {
      {in / "never", "No such file or directory"},
      {in / "plain-file", "Not a directory"},
  };
  for (const auto& [input, reason] : cases) {
    Options o = options;
    o.inputDirectory = input;
    SpoolMover mover(o);
    const std::string warning = "Warning: cannot use input directory " + input + ": " + reason +
                                "; looking again every minute\n";
    EXPECT_EQ(cycle(mover), std::make_pair(std::string("Queue: 0, none eligible.\n"), warning));
    // The same mover has to run both cycles, since it is the mover that remembers having given the
    // warning.
    EXPECT_EQ(cycle(mover).second, "") << "said once, not every minute";
  }

  // Queue two records, then take the directory away: the next scan keeps
  // them, their headers are simply no longer eligible, and the warning
  // comes again each time the directory goes again.
  TempDir spool;
  Options o = options;
  o.inputDirectory = spool / "in";
  std::filesystem::create_directory(o.inputDirectory);
  writeFile(o.inputDirectory + "/x.hdr", "h");
  // Neither header has a body. None is needed, because the directory is gone before anything could
  // be moved.
  writeFile(o.inputDirectory + "/qz.smd", "h");
  setAge(o.inputDirectory + "/x.hdr", kOld);
  SpoolMover mover(o);
  mover.scan();
  ASSERT_EQ(mover.getQueue().size(), 2u);
  const std::string warning = "Warning: cannot use input directory " + o.inputDirectory +
                              ": No such file or directory; looking again every minute\n";
  for (int round = 0; round < 2; ++round) {
    std::filesystem::remove_all(o.inputDirectory);
    // The first time the last listing's records are still queued, and their
    // vanished headers are simply not eligible.
    const std::string status =
        round == 0 ? "Queue: 2, none eligible.\n" : "Queue: 0, none eligible.\n";
    EXPECT_EQ(cycle(mover), std::make_pair(status, warning));
    // An empty directory is a successful scan: it replaces the old records with none and lets the
    // warning be given again. That is why the second round expects the warning but a queue of 0.
    std::filesystem::create_directory(o.inputDirectory);
    EXPECT_EQ(cycle(mover),
              std::make_pair(std::string("Queue: 0, none eligible.\n"), std::string()));
  }
}

// Three pairs are old enough and two are not, and both naming schemes appear in each group.
TEST_F(SpoolMoverTest, MovesEligiblePairsWithAPauseAfterEach) {
  addPair("old1.hdr", "old1.eml", kOld, "A\r\ndecludeWt: 1\r\nB\r\n");
  addPair("old2.hdr", "old2.eml", kOld + 600);
  addPair("qold.smd", "dold.smd", kOld, "decludeWt: kept\r\n");
  addPair("young.hdr", "young.eml", kYoung);
  addPair("Qyoung.smd", "dyoung.smd", 0);

  SpoolMover mover(options);
  const auto [status, warnings] = cycle(mover);
  EXPECT_EQ(status, "Queue: 5 Processed: 3\n");
  EXPECT_EQ(warnings, "");
  // One pause for each move, the last one included: three moves, three pauses.
  EXPECT_EQ(pauses, (std::vector<std::int32_t>{1000, 1000, 1000}));
  EXPECT_EQ(listDirectory(out.path()),
            (std::vector<std::string>{"dold.smd", "old1.eml", "old1.hdr", "old2.eml", "old2.hdr",
                                      "qold.smd"}));
  // The decludeWt line is taken out of a .hdr header on the way, and the lines around it stay as
  // they were. In a q header the same line is kept, as the check on qold.smd shows.
  EXPECT_EQ(readFile(out / "old1.hdr"), "A\r\nB\r\n");
  EXPECT_EQ(readFile(out / "old1.eml"), "body of old1.hdr");
  EXPECT_EQ(readFile(out / "qold.smd"), "decludeWt: kept\r\n");
  // listDirectory gives names in byte order, so the capital Q comes before the small letters.
  EXPECT_EQ(listDirectory(in.path()),
            (std::vector<std::string>{"Qyoung.smd", "dyoung.smd", "young.eml", "young.hdr"}));
  EXPECT_EQ(mover.getQueue().size(), 5u) << "processQueue leaves the queue alone";

  pauses.clear();
  // The new scan finds only the two young messages, because the three moved ones have left the
  // input.
  EXPECT_EQ(cycle(mover).first, "Queue: 2, none eligible.\n");
  EXPECT_TRUE(pauses.empty()) << "no pause without a move";
}

// A header whose age cannot be read (on Windows, one deleted while a
// reader still holds it) skips its message with a warning naming it; the
// others move.
TEST_F(SpoolMoverTest, AHeaderThatCannotBeExaminedSkipsOnlyItsMessage) {
  addPair("a.hdr", "a.eml", kOld);
  addPair("b.hdr", "b.eml", kOld);
  // Fails the status call for one exact path and passes the others to the real file system. The
  // object is not handed to the mover: it takes effect by existing, so it has to live through the
  // cycle.
  struct Failing : testing::ForwardingFileSystem {
    std::string failing;
    std::error_code status(const std::string& path, bool followLinks, FileInfo& info) override {
      if (path == failing) return std::make_error_code(std::errc::io_error);
      return real.status(path, followLinks, info);
    }
  } failing;
  failing.failing = in / "a.hdr";
  SpoolMover mover(options);
  const auto [status, warnings] = cycle(mover);
  // The skipped message still counts in the queue but not as processed.
  EXPECT_EQ(status, "Queue: 2 Processed: 1\n");
  EXPECT_EQ(warnings, "Warning: skipped message " + (in / "a.hdr") + ": Cannot read the age of " +
                          (in / "a.hdr") + ": Input/output error\n");
  EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{"b.eml", "b.hdr"}));
}

// A network or cluster volume that went away mid-cycle (its servers out of
// reach): one warning names the spool, not every message in turn; the
// moves wait for the next cycle, and nothing is lost.
TEST_F(SpoolMoverTest, AVolumeThatWentAwayIsSaidOnceAndWaitedFor) {
  struct Away : testing::ForwardingFileSystem {
    std::string spool;
    bool away = true;
    // The spool's own entries, not its keeping's: the first step there.
    bool gone(const std::string& path) const {
      // With the spool at /t/s, the path /t/s/a.hdr has no further slash and is gone, while
      // /t/s/k/a.hdr has one and still works. The slash added to the prefix keeps a neighbour such
      // as /t/s2/a.hdr out.
      return away && path.starts_with(spool + "/") &&
             path.find('/', spool.size() + 1) == std::string::npos;
    }
    std::error_code moveIfSame(const std::string& from, const FileInfo& expected,
                               const std::string& to) override {
      // Both ends are checked, because the volume that is away may be the source or the
      // destination of a move.
      if (gone(from) || gone(to)) return std::make_error_code(std::errc::not_connected);
      return real.moveIfSame(from, expected, to);
    }
    std::error_code moveOpen(FileHandle file, const std::string& from,
                             const std::string& to) override {
      if (gone(from) || gone(to)) return std::make_error_code(std::errc::not_connected);
      return real.moveOpen(file, from, to);
    }
    std::error_code createExclusive(const std::string& path, FileHandle& file) override {
      if (gone(path)) return std::make_error_code(std::errc::not_connected);
      return real.createExclusive(path, file);
    }
  };
  // Loses the input volume in the first round and the output volume in the second, with new
  // directories each time so that nothing carries over.
  for (const bool input : {true, false}) {
    TempDir source;
    TempDir output;
    Options o = options;
    o.inputDirectory = source.path();
    o.outputDirectory = output.path();
    for (const char* stem : {"a", "b", "c"}) {
      writeFile(source / (std::string(stem) + ".eml"), "body");
      writeFile(source / (std::string(stem) + ".hdr"), "h");
      setAge(source / (std::string(stem) + ".hdr"), kOld);
      setAge(source / (std::string(stem) + ".eml"), kOld);
    }
    SpoolMover mover(o);
    // Made after the mover, so the mover must reach the file system through the current override
    // at the time of each call.
    Away away;
    away.spool = input ? source.path() : output.path();
    const auto [status, warnings] = cycle(mover);
    EXPECT_EQ(status, "Queue: 3 Processed: 0\n") << input;
    // A warning ends in one newline, so a count of 1 means that three stuck messages gave a single
    // warning.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
    // Only the beginning is compared; what follows in the parentheses is left open.
    EXPECT_TRUE(warnings.starts_with("Warning: cannot reach " + away.spool +
                                     ": Transport endpoint is not connected; moving again once "
                                     "it is back ("))
        << warnings;
    away.away = false;
    // The same mover scans again and moves all three, which shows that the failed cycle left each
    // pair whole and still queued.
    EXPECT_EQ(cycle(mover).first, "Queue: 3 Processed: 3\n") << input;
    EXPECT_EQ(listDirectory(output.path()),
              (std::vector<std::string>{"a.eml", "a.hdr", "b.eml", "b.hdr", "c.eml", "c.hdr"}));
  }
}

// The same where the input's own folder cannot be reached at the scan (a
// host cut off as it starts a cycle): waited for, not an end of the run.
TEST_F(SpoolMoverTest, AKeepingOutOfReachIsWaitedFor) {
  // Refuses to make directories, which fails an earlier step than the moves refused in the test
  // above.
  struct Away : testing::ForwardingFileSystem {
    bool away = true;
    std::error_code makeDirectory(const std::string& path) override {
      if (away) return std::make_error_code(std::errc::not_connected);
      return real.makeDirectory(path);
    }
  };
  addPair("a.hdr", "a.eml", kOld);
  SpoolMover mover(options);
  Away away;
  std::pair<std::string, std::string> result;
  // The error must not leave scan() or processQueue() as an exception. The message is queued all
  // the same, so the status line shows 1 queued and 0 processed.
  ASSERT_NO_THROW(result = cycle(mover));
  EXPECT_EQ(result.first, "Queue: 1 Processed: 0\n");
  EXPECT_TRUE(result.second.starts_with("Warning: cannot reach " + in.path() +
                                        ": Transport endpoint is not connected; moving again "
                                        "once it is back ("))
      << result.second;
  away.away = false;
  EXPECT_EQ(cycle(mover).first, "Queue: 1 Processed: 1\n");
}

TEST_F(SpoolMoverTest, UnreadablePairIsSkippedAndTheOthersMove) {
  addPair("a.hdr", "a.eml", kOld);
  // A header without its body: old enough to be tried, but the body cannot be read. It stands
  // between two good pairs to show that the queue goes on after it.
  writeFile(in / "orphan.hdr", "left by a crash between the two deletions");
  setAge(in / "orphan.hdr", kOld);
  addPair("c.hdr", "c.eml", kOld);

  SpoolMover mover(options);
  const auto [status, warnings] = cycle(mover);
  EXPECT_EQ(status, "Queue: 3 Processed: 2\n");
  EXPECT_EQ(warnings, "Warning: skipped message " + (in / "orphan.hdr") + ": Cannot read " +
                          (in / "orphan.eml") + ": No such file or directory\n");
  EXPECT_EQ(pauses, (std::vector<std::int32_t>{1000, 1000})) << "no pause for the skipped pair";
  EXPECT_EQ(listDirectory(in.path()), (std::vector<std::string>{"orphan.hdr"}));
  EXPECT_EQ(listDirectory(out.path()),
            (std::vector<std::string>{"a.eml", "a.hdr", "c.eml", "c.hdr"}));

  pauses.clear();
  EXPECT_EQ(cycle(mover), std::make_pair(std::string("Queue: 1 Processed: 0\n"), std::string()))
      << "the same warning is not repeated every minute";
  EXPECT_TRUE(pauses.empty());

  // An hour later it is written again.
  const std::uint64_t later = platform::systemFileTime() + 3601ULL * 10'000'000ULL;
  platform::overrideSystemFileTime([later] { return later; });
  // An EXPECT and not an ASSERT, so that a failure still reaches the next line, which gives the
  // clock back to the tests that follow.
  EXPECT_EQ(cycle(mover).second, warnings);
  platform::overrideSystemFileTime({});
}

// Printed raw, the newline in this name would start what looks like a genuine status line, and the
// escape sequence would act on the terminal. The body is left out on purpose, so that the warning
// has to show both paths.
TEST_F(SpoolMoverTest, WarningsShowControlCharactersInNamesEscaped) {
  writeFile(in / "x\nQueue: 9 Processed: 9\r\x1b[2J.hdr", "h");
  setAge(in / "x\nQueue: 9 Processed: 9\r\x1b[2J.hdr", kOld);
  SpoolMover mover(options);
  EXPECT_EQ(cycle(mover).second,
            "Warning: skipped message " + (in / "x\\nQueue: 9 Processed: 9\\r\\x1b[2J.hdr") +
                ": Cannot read " + (in / "x\\nQueue: 9 Processed: 9\\r\\x1b[2J.eml") +
                ": No such file or directory\n");
}

// Failures that concern one message skip it; the rest of the mail moves in
// the same cycle, and nothing is left behind in the output.
TEST_F(SpoolMoverTest, MessagesThatCannotBePublishedAreSkipped) {
  const std::string longStem(251, 'n');  // ".hdr" makes 255 bytes, the most a name may have
  addPair(longStem + ".hdr", longStem + ".eml", kOld);
  addPair("squatted.hdr", "squatted.eml", kOld);
  std::filesystem::create_directories(out / "squatted.hdr/not-empty");
  addPair("squatted-body.hdr", "squatted-body.eml", kOld);
  std::filesystem::create_directories(out / "squatted-body.eml/not-empty");
  addPair("z.hdr", "z.eml", kOld);

  SpoolMover mover(options);
  const auto [status, warnings] = cycle(mover);
  EXPECT_EQ(status, "Queue: 4 Processed: 2\n");
  // Whatever stands under a name in the output is waited for, a directory
  // too: a consumer may be working in it.
  for (const auto& [waiting, earlier] :
       {std::pair{"squatted.hdr", "squatted.hdr"}, {"squatted-body.hdr", "squatted-body.eml"}}) {
    EXPECT_NE(warnings.find("Warning: message " + (in / waiting) +
                            " waits: the output still holds an earlier " + (out / earlier)),
              std::string::npos)
        << warnings;
  }
  EXPECT_EQ(readFile(out / (longStem + ".eml")), "body of " + longStem + ".hdr");
  EXPECT_EQ(readFile(out / "z.eml"), "body of z.hdr");
  EXPECT_EQ(listDirectory(in.path()),
            (std::vector<std::string>{"squatted-body.eml", "squatted-body.hdr", "squatted.eml",
                                      "squatted.hdr"}));
  for (const std::string& name : listDirectory(out.path())) {
    EXPECT_FALSE(name.starts_with(".")) << "temporary left behind: " << name;
  }
}

TEST_F(SpoolMoverTest, SameDirectoryByAnySpellingEndsTheRunBeforeAnyMove) {
  addPair("a.hdr", "a.eml", kOld);
  TempDir links;
  ASSERT_EQ(symlink(in.path().c_str(), (links / "alias").c_str()), 0);
  // The plain path, a trailing slash, a dot component and a symbolic link all lead to one
  // directory, so comparing the path strings would catch only the first.
  for (const std::string& output : {in.path(), in.path() + "/", in / ".", links / "alias"}) {
    Options o = options;
    o.outputDirectory = output;
    SpoolMover mover(o);
    testing::CapturedStream status(std::cout);
    try {
      mover.scan();
      ADD_FAILURE() << output << ": accepted";
    } catch (const std::runtime_error& error) {
      // The message repeats the output path as it was configured, not in a resolved form.
      EXPECT_EQ(std::string(error.what()), "Input and output directory are the same: " + output);
    }
    EXPECT_EQ(status.text(), "");
    EXPECT_EQ(listDirectory(in.path()), (std::vector<std::string>{"a.eml", "a.hdr"})) << output;
  }
}

TEST_F(SpoolMoverTest, OneMoverPerInputDirectory) {
  addPair("a.hdr", "a.eml", kOld);
  TempDir links;
  ASSERT_EQ(symlink(in.path().c_str(), (links / "alias").c_str()), 0);
  // Held by pointer so that the test can destroy this mover midway and release its lock. The lock
  // is taken in scan(), not in the constructor.
  auto first = std::make_unique<SpoolMover>(options);
  first->scan();
  for (const std::string& input : {in.path(), links / "alias", in / "."}) {
    Options o = options;
    o.inputDirectory = input;
    SpoolMover second(o);
    try {
      second.scan();
      ADD_FAILURE() << input << ": a second mover was let in";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()),
                "Input directory is in use by another spoolpacer: " + input);
    }
  }
  {
    testing::CapturedStream status(std::cout);
    // The refused movers must not have disturbed the first one, which still moves its message.
    first->processQueue();
  }
  EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{"a.eml", "a.hdr"}));
  first.reset();
  SpoolMover next(options);
  EXPECT_NO_THROW(next.scan()) << "the lock goes with its mover";
}

// A missing output directory concerns every message, so processQueue() throws and does not skip
// them one by one. No status line or pause comes from the broken cycle, and both pairs stay in the
// input.
TEST_F(SpoolMoverTest, WriteFailureEndsTheCycleWithNothingLost) {
  addPair("a.hdr", "a.eml", kOld);
  addPair("b.hdr", "b.eml", kOld);
  Options o = options;
  o.outputDirectory = out / "missing";
  SpoolMover mover(o);
  testing::CapturedStream status(std::cout);
  mover.scan();
  EXPECT_THROW(mover.processQueue(), std::system_error);
  EXPECT_EQ(status.text(), "");
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(listDirectory(in.path()),
            (std::vector<std::string>{"a.eml", "a.hdr", "b.eml", "b.hdr"}));
}

// A service asked to stop ends right after the message in hand.
TEST_F(SpoolMoverTest, NoMoveStartsOnceAStopIsAsked) {
  addPair("a.hdr", "a.eml", kOld);
  addPair("b.hdr", "b.eml", kOld);
  addPair("c.hdr", "c.eml", kOld);
  SpoolMover mover(options);
  int asked = 0;
  // The check is asked before each move. The first call makes asked 1 and answers false, so a
  // message moves; the second makes it 2 and answers true, so the cycle ends with one processed.
  mover.setStopCheck([&asked] { return ++asked > 1; });
  EXPECT_EQ(cycle(mover).first, "Queue: 3 Processed: 1\n");
  // Two files are one whole pair, and the four left in the input are the other two pairs.
  EXPECT_EQ(listDirectory(out.path()).size(), 2u);
  EXPECT_EQ(listDirectory(in.path()).size(), 4u) << "the others wait, whole";
}

// The results fit the count divided by 59000, rounded down and never below 1000. So 59058999 still
// gives 1000, 59059000 gives 1001, and the largest 32-bit count gives 36398.
TEST(PaceMillisTest, OneSecondUnlessTheBacklogIsVast) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {0, 1000},          {1, 1000},          {58'999'999, 1000},  {59'058'999, 1000},
      {59'059'000, 1001}, {59'118'000, 1002}, {2147483647, 36398},
  };
  for (const auto& [count, pause] : cases) EXPECT_EQ(paceMillis(count), pause) << count;
}

}  // namespace
}  // namespace spoolpacer
