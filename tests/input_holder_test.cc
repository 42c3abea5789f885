// One mover per input, proven before every step: whatever takes that proof
// away (its lock file removed, renamed or replaced, its line as holder
// gone, torn or another's, the input rotated under it), the mover moves
// nothing more from the input it held, and whoever holds it now delivers
// each message once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "forwarding_file_system.h"
#include "mover_fixture.h"
#include "spool/holder_line.h"
#include "spool/holder_watch.h"
#include "spool/spool_errors.h"

namespace spoolpacer {
namespace {

namespace fs = std::filesystem;
using testing::CapturedStream;
using testing::exists;
using testing::readFile;
using testing::writeSettledFile;

std::string keepingName() { return ".spoolpacer-keep-" + std::to_string(geteuid()); }

class InputHolderTest : public testing::MoverFixture {
 protected:
  void addPair(const std::string& directory, const std::string& stem) {
    writeSettledFile(directory + "/" + stem + ".eml", stem + "'s body");
    writeSettledFile(directory + "/" + stem + ".hdr", "Subject: " + stem + "\r\n");
  }
  std::string keeping() const { return in / keepingName(); }
  std::string holderFile() const { return keeping() + "/input.holder"; }
};

// What takes the proof away, done by someone else while the mover runs.
struct Doubt {
  const char* name;
  std::function<void(const std::string& keeping)> act;
  bool takenOverByAMover;  // the plain "taken over" line
};

const Doubt kDoubts[] = {
    {"the lock file removed", [](const std::string& k) { fs::remove(k + "/input.lock"); }, false},
    {"the lock file renamed",
     [](const std::string& k) { fs::rename(k + "/input.lock", k + "/input.lock.old"); }, false},
    {"the lock file replaced",
     [](const std::string& k) {
       fs::remove(k + "/input.lock");
       testing::writeFile(k + "/input.lock", "");
     },
     false},
    {"the holder's file removed", [](const std::string& k) { fs::remove(k + "/input.holder"); },
     false},
    {"the holder's line emptied",
     [](const std::string& k) { fs::resize_file(k + "/input.holder", 0); }, false},
    {"the holder's line torn",
     [](const std::string& k) {
       std::string line = readFile(k + "/input.holder");
       line[40] ^= 1;
       testing::writeFile(k + "/input.holder", line);
     },
     false},
    {"another mover named there",
     [](const std::string& k) {
       testing::writeFile(k + "/input.holder",
                          formatHolderLine({"another-host-1-2-3", "another-host", 1, 1}));
     },
     true},
    {"an earlier release's mover named there",
     [](const std::string& k) { testing::writeFile(k + "/input.holder", "another-host-42-1\n"); },
     true},
};

// Between the listing and the first take: nothing is taken, the run says
// what it saw, and the next mover of the input delivers the message once.
TEST_F(InputHolderTest, DoubtBeforeATakeMovesNothing) {
  for (const Doubt& doubt : kDoubts) {
    SCOPED_TRACE(doubt.name);
    fs::remove_all(keeping());
    addPair(in.path(), "X");
    {
      SpoolMover mover(options);
      CapturedStream status(std::cout);
      CapturedStream warnings(std::cerr);
      mover.scan();
      doubt.act(keeping());
      try {
        mover.processQueue();
        ADD_FAILURE() << "went on moving";
      } catch (const InputInUse& error) {
        EXPECT_TRUE(error.takenOver());
        EXPECT_EQ(error.seen().empty(), doubt.takenOverByAMover) << error.what();
      }
    }
    EXPECT_TRUE(exists(in / "X.hdr") && exists(in / "X.eml"));
    EXPECT_FALSE(exists(out / "X.hdr") || exists(out / "X.eml"));
    // Whoever holds the input next.
    fs::remove(keeping() + "/input.holder");
    EXPECT_EQ(cycle().first, "Queue: 1 Processed: 1\n");
    EXPECT_EQ(readFile(out / "X.eml"), "X's body");
    fs::remove(out / "X.eml");
    fs::remove(out / "X.hdr");
    if (::testing::Test::HasFailure()) break;
  }
}

// The same while the body takes its name: no header follows it, nothing
// is put back under the next holder, and that one finishes the message.
TEST_F(InputHolderTest, DoubtWhilePublishingPublishesNothingMore) {
  struct Meddler : testing::ForwardingFileSystem {
    std::function<void()> act;
    std::error_code renameIfSame(const std::string& from, const FileInfo& expected,
                                 const std::string& to) override {
      if (to.ends_with("/X.eml") && act) std::exchange(act, {})();
      return real.renameIfSame(from, expected, to);
    }
    std::error_code rename(FileHandle file, const std::string& from,
                           const std::string& to) override {
      if (to.ends_with("/X.eml") && act) std::exchange(act, {})();
      return real.rename(file, from, to);
    }
  };
  for (const Doubt& doubt : kDoubts) {
    SCOPED_TRACE(doubt.name);
    fs::remove_all(keeping());
    addPair(in.path(), "X");
    {
      Meddler meddler;
      meddler.act = [&] { doubt.act(keeping()); };
      SpoolMover mover(options);
      CapturedStream status(std::cout);
      CapturedStream warnings(std::cerr);
      mover.scan();
      EXPECT_THROW(mover.processQueue(), InputInUse);
      EXPECT_FALSE(meddler.act) << "the body never took its name";
    }
    EXPECT_FALSE(exists(out / "X.hdr")) << "published after the input was lost";
    EXPECT_FALSE(exists(in / "X.hdr")) << "put back under the next holder";
    fs::remove(keeping() + "/input.holder");
    EXPECT_EQ(cycle().first, "Queue: 0 Processed: 1\n");
    EXPECT_EQ(readFile(out / "X.eml"), "X's body");
    EXPECT_EQ(readFile(out / "X.hdr"), "Subject: X\r\n");
    fs::remove(out / "X.eml");
    fs::remove(out / "X.hdr");
    if (::testing::Test::HasFailure()) break;
  }
}

// A mover that cannot name itself as the holder (something squats the
// holder's name) moves and finishes nothing, says so, and moves once it
// can.
TEST_F(InputHolderTest, AMoverThatCannotNameItselfMovesNothing) {
  fs::create_directory(keeping());
  fs::permissions(keeping(), fs::perms::owner_all);
  fs::create_directory(holderFile());
  addPair(in.path(), "X");
  SpoolMover mover(options);
  const auto [status, warnings] = cycle(mover);
  EXPECT_EQ(status, "Queue: 1 Processed: 0\n");
  EXPECT_NE(warnings.find("Warning: Cannot name this spoolpacer as the holder of " + in.path() +
                          " in " + holderFile()),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("Nothing is moved until it can"), std::string::npos) << warnings;
  EXPECT_TRUE(exists(in / "X.hdr"));
  EXPECT_FALSE(exists(out / "X.hdr"));

  fs::remove(holderFile());
  EXPECT_EQ(cycle(mover), std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()));
  EXPECT_EQ(readFile(out / "X.eml"), "X's body");
  EXPECT_TRUE(parseHolderLine(readFile(holderFile())).has_value());
}

// The holder rewrites its line in place: the file keeps its identity (no
// new file, so no new room, is needed once it exists), and the count in
// it goes up every few seconds while the mover holds the input.
TEST_F(InputHolderTest, TheHolderRewritesItsLineInPlace) {
  SpoolMover mover(options);
  mover.scan();
  const std::optional<HolderLine> first = parseHolderLine(readFile(holderFile()));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->pid, static_cast<std::uint64_t>(getpid()));
  struct stat was {};
  ASSERT_EQ(::stat(holderFile().c_str(), &was), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5100));
  mover.confirmInput();
  const std::optional<HolderLine> next = parseHolderLine(readFile(holderFile()));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->id, first->id);
  EXPECT_GT(next->beat, first->beat);
  struct stat now {};
  ASSERT_EQ(::stat(holderFile().c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino) << "rewritten in place, not replaced";
}

// A writer of a spool that others may rename in renames an earlier keeping
// of the account between two cycles: nothing ends, and mail moves.
TEST_F(InputHolderTest, AKeepingRenamedBetweenCyclesEndsNothing) {
  const std::string earlier = keeping() + "-earlier";
  fs::create_directory(earlier);
  fs::permissions(earlier, fs::perms::owner_all);
  testing::writeFile(earlier + "/input.lock", "");
  SpoolMover mover(options);
  ASSERT_EQ(cycle(mover).first, "Queue: 0, none eligible.\n");
  for (const std::string& renamed : {in / "renamed-once", in / "renamed-twice"}) {
    fs::rename(fs::exists(earlier) ? earlier : in / "renamed-once", renamed);
    addPair(in.path(), "X");
    std::pair<std::string, std::string> result;
    ASSERT_NO_THROW(result = cycle(mover));
    EXPECT_EQ(result.first, "Queue: 1 Processed: 1\n");
    EXPECT_EQ(readFile(out / "X.eml"), "X's body");
    fs::remove(out / "X.eml");
    fs::remove(out / "X.hdr");
  }
}

// An operator rotates the input (`mv in in.old; mkdir in`) while the mover
// runs: nothing of the new input is ever taken into the keeping in in.old,
// the mover says where that keeping went, and the next scan serves the
// new input from a keeping of its own there.
TEST_F(InputHolderTest, ARotatedInputIsServedAsItIsNow) {
  const std::string old = in.path() + ".old";
  struct Watch : testing::ForwardingFileSystem {
    std::string old;
    bool reached = false;
    void look() {
      std::error_code error;
      for (auto it = fs::recursive_directory_iterator(old, error);
           !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().filename() == "N.hdr" || it->path().filename() == "N.eml") reached = true;
      }
    }
    std::error_code moveIfSame(const std::string& from, const FileInfo& expected,
                               const std::string& to) override {
      const std::error_code error = real.moveIfSame(from, expected, to);
      look();
      return error;
    }
    std::error_code moveOpen(FileHandle file, const std::string& from,
                             const std::string& to) override {
      const std::error_code error = real.moveOpen(file, from, to);
      look();
      return error;
    }
    std::error_code link(FileHandle file, const std::string& path,
                         const std::string& newPath) override {
      const std::error_code error = real.link(file, path, newPath);
      look();
      return error;
    }
  };
  addPair(in.path(), "A");
  SpoolMover mover(options);
  ASSERT_EQ(cycle(mover).first, "Queue: 1 Processed: 1\n");
  {
    Watch watch;
    watch.old = old;
    addPair(in.path(), "B");
    CapturedStream status(std::cout);
    CapturedStream warnings(std::cerr);
    mover.scan();
    fs::rename(in.path(), old);
    fs::create_directory(in.path());
    addPair(in.path(), "B");
    addPair(in.path(), "N");
    mover.processQueue();
    EXPECT_EQ(status.text(), "Queue: 1 Processed: 0\n");
    EXPECT_NE(warnings.text().find("input directory " + in.path() +
                                   " now leads to another directory than the one this "
                                   "spoolpacer keeps its folder in (that folder is now " +
                                   old + "/" + keepingName() + ")"),
              std::string::npos)
        << warnings.text();
    const auto [nextStatus, nextWarnings] = cycle(mover);
    EXPECT_EQ(nextStatus, "Queue: 2 Processed: 2\n");
    EXPECT_EQ(nextWarnings, "");
    EXPECT_FALSE(watch.reached) << "taken into the keeping in " << old;
  }
  EXPECT_EQ(readFile(out / "N.eml"), "N's body");
  EXPECT_EQ(readFile(out / "B.eml"), "B's body");
  EXPECT_TRUE(exists(keeping() + "/input.lock")) << "a keeping of its own in the new input";
  EXPECT_TRUE(exists(old + "/B.hdr")) << "the old input's messages stay in it";
  fs::remove_all(old);
}

// `i=` names a link, and an operator points it at another directory: the
// same as a rotation, the old directory's messages left where they are.
TEST_F(InputHolderTest, AnInputLinkPointedElsewhereIsServedAsItIsNow) {
  const std::string first = in / "first";
  const std::string second = in / "second";
  const std::string link = in / "spool";
  fs::create_directory(first);
  fs::create_directory(second);
  fs::create_directory_symlink(first, link);
  options.inputDirectory = link;
  addPair(first, "A");
  SpoolMover mover(options);
  mover.scan();
  fs::remove(link);
  fs::create_directory_symlink(second, link);
  addPair(second, "A");
  addPair(second, "B");
  {
    CapturedStream status(std::cout);
    CapturedStream warnings(std::cerr);
    mover.processQueue();
    EXPECT_EQ(status.text(), "Queue: 1 Processed: 0\n");
    EXPECT_NE(warnings.text().find("input directory " + link + " now leads to another directory"),
              std::string::npos)
        << warnings.text();
  }
  EXPECT_EQ(cycle(mover).first, "Queue: 2 Processed: 2\n");
  EXPECT_EQ(readFile(out / "B.eml"), "B's body");
  EXPECT_TRUE(exists(first + "/A.hdr") && exists(first + "/A.eml"));
  EXPECT_FALSE(exists(second + "/A.hdr"));
  EXPECT_TRUE(exists(second + "/" + keepingName() + "/input.lock"));
}

// The same in the middle of a take, between its body and its header: the
// take, and the publication after it, stay in the spools the move began
// in, so the message arrives whole and nothing of it is split between the
// old input and the new one.
TEST_F(InputHolderTest, AnInputRotatedWhileTakingSplitsNothing) {
  const std::string old = in.path() + ".old";
  struct Rotate : testing::ForwardingFileSystem {
    std::function<void()> act;
    void after(const std::string& from) {
      if (from.ends_with("/R.eml") && act) std::exchange(act, {})();
    }
    std::error_code moveIfSame(const std::string& from, const FileInfo& expected,
                               const std::string& to) override {
      const std::error_code error = real.moveIfSame(from, expected, to);
      after(from);
      return error;
    }
    std::error_code moveOpen(FileHandle file, const std::string& from,
                             const std::string& to) override {
      const std::error_code error = real.moveOpen(file, from, to);
      after(from);
      return error;
    }
  };
  addPair(in.path(), "R");
  SpoolMover mover(options);
  {
    Rotate rotate;
    rotate.act = [&] {
      fs::rename(in.path(), old);
      fs::create_directory(in.path());
    };
    EXPECT_EQ(cycle(mover).first, "Queue: 1 Processed: 1\n");
    EXPECT_FALSE(rotate.act) << "rotated after the body's take";
  }
  EXPECT_EQ(readFile(out / "R.eml"), "R's body");
  EXPECT_EQ(readFile(out / "R.hdr"), "Subject: R\r\n");
  for (const std::string& spool : {in.path(), old}) {
    for (const auto& entry : fs::recursive_directory_iterator(spool)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("R."))
          << entry.path() << " left behind";
    }
  }
  fs::remove_all(old);
}

// Something that is no mover (an administrator's `flock`) holds the
// output's publishing lock: the first message waits the few seconds a
// mover's renames could take, goes back whole, and the cycle stops there
// with one warning that names what holds the lock, not one wait and one
// warning per message.
TEST_F(InputHolderTest, APublishingLockHeldByWhatIsNoMoverStopsTheCycleOnce) {
  addPair(in.path(), "A");
  ASSERT_EQ(cycle().first, "Queue: 1 Processed: 1\n");
  const std::string lock = out / keepingName() + "/publishing.lock";
  ASSERT_TRUE(exists(lock));
  for (const char* stem : {"B", "C", "D"}) addPair(in.path(), stem);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    setpgid(0, 0);
    dup2(ready[1], STDOUT_FILENO);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execlp("flock", "flock", "-x", lock.c_str(), "-c", "echo locked; exec sleep 60", nullptr);
    _exit(127);
  }
  close(ready[1]);
  char said[8] = {};
  ASSERT_EQ(read(ready[0], said, 7), 7) << "flock did not lock";
  close(ready[0]);
  const auto [status, warnings] = cycle();
  kill(-holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(status, "Queue: 3 Processed: 0\n");
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
  EXPECT_TRUE(warnings.starts_with("Warning: nothing is published into " + out.path() +
                                   " while something that is not a spoolpacer holds its lock: "
                                   "Cannot lock " +
                                   lock + " (flock (process " + std::to_string(holder) + ")"))
      << warnings;
  for (const char* stem : {"B", "C", "D"}) {
    EXPECT_TRUE(exists(in / (std::string(stem) + ".hdr")) &&
                exists(in / (std::string(stem) + ".eml")))
        << stem << " back whole";
  }
  EXPECT_EQ(cycle().first, "Queue: 3 Processed: 3\n");
}

// What a mover standing by makes of what the holder's file says, look by
// look: a holder at work is never called silent; one that stops is, once,
// after a minute; a process of this host that no longer runs, at once.
TEST(HolderWatchTest, SaysOnceWhatHoldsTheLock) {
  const std::string elsewhere = formatHolderLine({"h-1-a-1", "elsewhere", 77, 1});
  const std::string busyElsewhere = formatHolderLine({"h-1-a-1", "elsewhere", 77, 2});
  // A process of this host, long gone: pid 0 never runs a program.
  const std::string deadHere = formatHolderLine({"h-2-b-1", platform::hostName(), 0, 1});
  const std::string liveHere =
      formatHolderLine({"h-3-c-1", platform::hostName(), static_cast<std::uint64_t>(getpid()), 1});
  struct Look {
    std::uint64_t at;
    std::string text;
    std::string says;  // the start of the warning, or empty
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  };
  const std::string silent =
      "the holder of input directory in, process 77 on host elsewhere, "
      "has gone silent: it has not said it is alive for 60 seconds";
  const std::string none =
      "the lock of input directory in is held, but no spoolpacer has named "
      "itself its holder for 60 seconds";
  const std::string notAMover = "the lock of input directory in is held, but not by a spoolpacer";
  const Case cases[] = {
      {"a holder at work",
       {{0, elsewhere, ""}, {59'000, busyElsewhere, ""}, {118'000, elsewhere, ""}}},
      {"a holder that stops",
       {{0, elsewhere, ""},
        {59'999, elsewhere, ""},
        {60'000, elsewhere, silent},
        {90'000, elsewhere, ""},
        {95'000, busyElsewhere, ""},
        {154'999, busyElsewhere, ""}}},
      {"no line at all", {{0, "", ""}, {60'000, "", none}, {65'000, "", ""}}},
      {"a torn line", {{0, elsewhere.substr(0, 50), ""}, {60'000, elsewhere.substr(0, 50), none}}},
      {"a process of this host that no longer runs",
       {{0, deadHere, notAMover}, {5'000, deadHere, ""}}},
      {"this very process", {{0, liveHere, ""}, {30'000, liveHere, ""}}},
      {"an earlier release's holder", {{0, "host-1-abc-1\n", ""}, {120'000, "host-1-abc-1\n", ""}}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    HolderWatch watch;
    for (const Look& look : each.looks) {
      const std::string said = watch.look("in", "in/lock", look.text, look.at);
      if (look.says.empty()) {
        EXPECT_EQ(said, "") << "at " << look.at;
      } else {
        EXPECT_TRUE(said.starts_with(look.says)) << "at " << look.at << ": " << said;
      }
    }
  }
}

TEST(HolderLineTest, OnlyAWholeLineIsRead) {
  const HolderLine line{"host-12-0123456789abcdef-1", "host", 12, 345};
  const std::string text = formatHolderLine(line);
  EXPECT_EQ(text.size(), kHolderLineSize);
  EXPECT_EQ(parseHolderLine(text), line);
  // Names as a host may give them come back as they will be compared.
  const HolderLine odd{"id with blanks", "a=b\nc", 1, 1};
  const std::optional<HolderLine> read = parseHolderLine(formatHolderLine(odd));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->id, "id_with_blanks");
  EXPECT_EQ(read->host, "a_b_c");
  for (std::size_t at : {std::size_t{0}, std::size_t{20}, std::size_t{60}, text.find("sum=") + 6}) {
    std::string torn = text;
    torn[at] ^= 0x20;
    EXPECT_FALSE(parseHolderLine(torn).has_value()) << "changed at " << at;
  }
  EXPECT_FALSE(parseHolderLine(text.substr(0, 100)).has_value());
  EXPECT_FALSE(parseHolderLine(text + text).has_value());
  EXPECT_FALSE(parseHolderLine("").has_value());
}

}  // namespace
}  // namespace spoolpacer
