// What the mover keeps of its own, and what nobody else can do to it: its
// locks are on files only its account can open, its keeping cannot be
// planted, held or emptied by a writer, reader or consumer, a message is
// taken before it is published, and a move cut short is finished from the
// keeping alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <acl/libacl.h>
#include <sys/acl.h>

#include <filesystem>

#include "forwarding_file_system.h"
#include "mover_fixture.h"
#include "spool/keeping.h"
#include "test_process.h"

namespace spoolpacer {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::listDirectory;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using testing::writeSettledFile;

constexpr uid_t kNobody = 65534;

// Runs `act` in a child process, as "nobody" where the test runs as root
// (as itself otherwise), and hands on its exit status: 0 when it did what
// it tried.
int asAnotherUser(const std::function<bool()>& act) {
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(2);
    _exit(act() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process of another user holding a lock on `path` (flock, exclusive or
// shared) until the object goes.
class Holder {
 public:
  Holder(const std::string& path, int how) {
    int ready[2];
    int release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
    child = fork();
    if (child == 0) {
      // Nothing of the test's but its own pipes: another holder's must see
      // its end when the test lets go.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != ready[1] && fd != release[0]) close(fd);
      }
      if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(2);
      const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
      const char held = fd >= 0 && flock(fd, how | LOCK_NB) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &held, 1);
      char done = 0;
      (void)!read(release[0], &done, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    releaseFd = release[1];
    char held = 'n';
    (void)!read(ready[0], &held, 1);
    close(ready[0]);
    this->held = held == 'y';
  }
  ~Holder() {
    close(releaseFd);
    if (child > 0) waitpid(child, nullptr, 0);
  }
  bool held = false;

 private:
  pid_t child = -1;
  int releaseFd = -1;
};

std::string keepingName() { return ".spoolpacer-keep-" + std::to_string(geteuid()); }

class KeepingTest : public testing::MoverFixture {
 protected:
  void addPair(const std::string& stem, const std::string& body,
               const std::string& directory = {}) {
    const std::string dir = directory.empty() ? in.path() : directory;
    writeSettledFile(dir + "/" + stem + ".eml", body);
    writeSettledFile(dir + "/" + stem + ".hdr", "Subject: " + stem + "\r\n");
  }
  std::vector<std::string> args() const { return {"i=" + in.path(), "o=" + out.path(), "d=0"}; }
};

// A reader of either spool holding any lock on anything it can open there,
// under any name the mover once used, holds nothing back: the real program
// starts, publishes at once, and says nothing.
TEST_F(KeepingTest, LocksHeldByReadersAndConsumersStopNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* name;
    std::function<void(const std::string& out)> plant;
  };
  const std::string oldLock = ".spoolpacer-publishing.lock";
  const Case cases[] = {
      {"a file", [&](const std::string& o) { writeFile(o + "/" + oldLock, ""); }},
      {"a directory", [&](const std::string& o) { fs::create_directory(o + "/" + oldLock); }},
      {"a symbolic link",
       [&](const std::string& o) { fs::create_symlink("/etc", o + "/" + oldLock); }},
      {"a FIFO", [&](const std::string& o) { mkfifo((o + "/" + oldLock).c_str(), 0666); }},
  };
  for (const Case& c : cases) {
    for (const int how : {LOCK_EX, LOCK_SH}) {
      TempDir input;
      TempDir output;
      fs::permissions(input.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
      addPair("A", "A's body", input.path());
      c.plant(output.path());
      const std::string planted = output / oldLock;
      // Readers of the input and of the old lock's name, holding them.
      Holder inputHeld(input.path(), how);
      Holder lockHeld(planted, how);
      ASSERT_TRUE(inputHeld.held) << c.name;
      const testing::ProcessResult result =
          testing::runOneCycle({"i=" + input.path(), "o=" + output.path(), "d=0"});
      EXPECT_EQ(result.out, "Queue: 1 Processed: 1\n") << c.name << " " << how;
      EXPECT_EQ(result.err, "") << c.name << " " << how;
      EXPECT_EQ(readFile(output / "A.eml"), "A's body") << c.name;
      EXPECT_TRUE(fs::symlink_status(planted).type() != fs::file_type::not_found)
          << "what was planted stays: " << c.name;
    }
  }
}

// Nobody but the mover's account can open, hold, remove or replace its
// locks and kept messages, so nobody can stop it or let two movers in.
TEST_F(KeepingTest, TheKeepingIsTheMoversAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A shared input and output, writable by everybody.
  for (const TempDir* spool : {&in, &out}) fs::permissions(spool->path(), fs::perms::all);
  addPair("A", "A's body");
  EXPECT_EQ(cycle(), std::make_pair(std::string("Queue: 1 Processed: 1\n"),
                                    testing::unstickyWarning(in.path()) +
                                        testing::unstickyWarning(out.path())));
  const std::string inputKeeping = in / keepingName();
  const std::string outputKeeping = out / keepingName();
  struct stat st {};
  ASSERT_EQ(lstat(inputKeeping.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat(outputKeeping.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const std::string& lock :
       {inputKeeping + "/input.lock", outputKeeping + "/publishing.lock"}) {
    EXPECT_NE(asAnotherUser([&] { return open(lock.c_str(), O_RDONLY) >= 0; }), 0) << lock;
    EXPECT_NE(asAnotherUser([&] { return unlink(lock.c_str()) == 0; }), 0) << lock;
    EXPECT_NE(asAnotherUser([&] { return rename(lock.c_str(), (lock + ".x").c_str()) == 0; }), 0)
        << lock;
    EXPECT_TRUE(exists(lock)) << lock;
  }
  // A second mover of the account is still kept out.
  SpoolMover first(options);
  testing::CapturedStream quiet(std::cout);
  first.scan();
  SpoolMover second(options);
  EXPECT_THROW(second.scan(), std::runtime_error);
}

// Whatever stands under a keeping's name that is not this account's own
// (another user's directory, one others may write, a link, a file) is never
// used, emptied or removed, and stops nothing: the mover makes another.
TEST_F(KeepingTest, PlantedKeepingsAreNeverUsedNorRemoved) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& path)> plant;
  };
  const Case cases[] = {
      {"another user's directory", true,
       [](const std::string& p) {
         fs::create_directory(p);
         writeFile(p + "/input.lock", "");
         ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
         fs::permissions(p, fs::perms::all);
       }},
      {"another user's private directory", true,
       [](const std::string& p) {
         fs::create_directory(p);
         ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
         fs::permissions(p, fs::perms::owner_all);
       }},
      {"a directory others may write", false,
       [](const std::string& p) {
         fs::create_directory(p);
         writeFile(p + "/note", "planted");
         fs::permissions(p, fs::perms::all);
       }},
      {"a directory whose access list lets others write", false,
       [](const std::string& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::owner_all);
         acl_t acl = acl_from_text("u::rwx,u:65534:rwx,g::---,m::rwx,o::---");
         acl_set_file(p.c_str(), ACL_TYPE_ACCESS, acl);
         acl_free(acl);
       }},
      {"a symbolic link to a directory of ours", false,
       [](const std::string& p) {
         static TempDir elsewhere;
         fs::permissions(elsewhere.path(), fs::perms::owner_all);
         fs::create_symlink(elsewhere.path(), p);
       }},
      {"a file", false, [](const std::string& p) { writeFile(p, "planted"); }},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;
    TempDir input;
    TempDir output;
    addPair("A", "A's body", input.path());
    addPair("B", "B's body", input.path());
    for (const TempDir* spool : {&input, &output}) c.plant(*spool / keepingName());
    const auto snapshot = [&](const TempDir& spool) {
      const std::string p = spool / keepingName();
      std::string seen = std::to_string(static_cast<int>(fs::symlink_status(p).type()));
      if (fs::is_directory(fs::symlink_status(p))) {
        for (const std::string& name : listDirectory(p)) seen += " " + name;
      }
      return seen;
    };
    const std::string before = snapshot(input);
    Options o = options;
    o.inputDirectory = input.path();
    o.outputDirectory = output.path();
    for (int run = 0; run < 2; ++run) {
      SpoolMover mover(o);
      const auto result = cycle(mover);
      EXPECT_EQ(result.second, "") << c.name;
      EXPECT_EQ(result.first, run == 0 ? "Queue: 2 Processed: 2\n" : "Queue: 0, none eligible.\n")
          << c.name;
    }
    EXPECT_EQ(readFile(output / "A.eml"), "A's body") << c.name;
    EXPECT_EQ(readFile(output / "B.eml"), "B's body") << c.name;
    EXPECT_EQ(snapshot(input), before) << c.name;
    EXPECT_EQ(snapshot(output), before) << c.name;
  }
}

// A message's name is never the mover's: whatever the names the mover once
// used hold (a directory a writer made beside its own message, under the
// name the mover would have retired it by), every message moves once.
TEST_F(KeepingTest, NamesOnceTheMoversAreMessagesAndStopNothing) {
  addPair("A", "A's body");
  for (const char* bystander : {"B", "C", "D"}) addPair(bystander, "body");
  fs::create_directories(in / ".spoolpacer-retiring-A.eml/inside");
  writeSettledFile(in / ".spoolpacer-retiring-Z.hdr", "Subject: Z\r\n");
  writeSettledFile(in / ".spoolpacer-retiring-Z.eml", "Z's body");
  for (int restart = 0; restart < 3; ++restart) {
    const testing::ProcessResult result = testing::runOneCycle(args());
    EXPECT_EQ(result.out, restart == 0 ? "Queue: 5 Processed: 5\n" : "Queue: 0, none eligible.\n");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(listDirectory(in.path()), std::vector<std::string>{".spoolpacer-retiring-A.eml"});
  EXPECT_EQ(readFile(out / ".spoolpacer-retiring-Z.eml"), "Z's body");
  EXPECT_EQ(readFile(out / "A.eml"), "A's body");
}

// What a crash left in the keeping is finished from there alone, and never
// becomes part of another message of the same name.
TEST_F(KeepingTest, CrashLeftoversNeverBecomeAnotherMessagesPart) {
  const std::string keeping = in / keepingName();
  const auto keep = [&](const std::string& id, const std::string& name, const std::string& text) {
    fs::create_directories(keeping + "/" + id);
    fs::permissions(keeping, fs::perms::owner_all);
    writeSettledFile(keeping + "/" + id + "/" + name, text);
  };
  // Y was taken whole and not published; a new Y's header has come, its
  // body not yet written.
  keep("y", "Y.hdr", "Subject: old Y\r\n");
  keep("y", "Y.eml", "old Y's body");
  writeSettledFile(in / "Y.hdr", "Subject: new Y\r\n");
  // Only W's body was taken when the run ended; a new W has come whole.
  keep("w", "W.eml", "old W's body");
  writeSettledFile(in / "W.hdr", "Subject: new W\r\n");
  writeSettledFile(in / "W.eml", "new W's body");
  const auto [status, warnings] = cycle();
  EXPECT_EQ(readFile(out / "Y.hdr"), "Subject: old Y\r\n");
  EXPECT_EQ(readFile(out / "Y.eml"), "old Y's body");
  EXPECT_EQ(readFile(in / "Y.hdr"), "Subject: new Y\r\n") << "the new header waits for its body";
  EXPECT_EQ(readFile(out / "W.hdr"), "Subject: new W\r\n");
  EXPECT_EQ(readFile(out / "W.eml"), "new W's body");
  EXPECT_EQ(readFile(keeping + "/w/W.eml"), "old W's body") << "kept, not lost, not mixed";
  EXPECT_NE(warnings.find("Kept body " + keeping + "/w/W.eml stays kept: " + (in / "W.hdr") +
                          " is not the header it was taken with"),
            std::string::npos)
      << warnings;
}

// A run ended right after a header's rename, before the keeping recorded
// it: the next run finds the header it published in the output and drops
// the message instead of publishing it again.
TEST_F(KeepingTest, AKillAfterTheHeadersRenameSendsNothingTwice) {
  struct Killed {};
  struct KillAfterPublishing : testing::ForwardingFileSystem {
    std::error_code renameIfSame(const std::string& from, const FileInfo& expected,
                                 const std::string& to) override {
      if (to.ends_with("/published")) throw Killed{};
      return real.renameIfSame(from, expected, to);
    }
  };
  addPair("X", "X's body");
  {
    KillAfterPublishing kill;
    SpoolMover mover(options);
    testing::CapturedStream quiet(std::cout);
    mover.scan();
    EXPECT_THROW(mover.processQueue(), Killed);
  }
  struct stat published {};
  ASSERT_EQ(stat((out / "X.hdr").c_str(), &published), 0);
  EXPECT_EQ(cycle(), std::make_pair(std::string("Queue: 0, none eligible.\n"), std::string()));
  struct stat after {};
  ASSERT_EQ(stat((out / "X.hdr").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, published.st_ino) << "published once";
  EXPECT_TRUE(listDirectory(in.path()).empty()) << "nothing kept";
}

// A linked body is dated now as a copy would be. Neither a run killed right
// after that nor a move given up after it leaves anything for the next
// cycle to wait for: the killed run's message is in the keeping and is
// published from there at once; the one given up is back under its names
// as its writer dated it.
TEST_F(KeepingTest, AMoveCutShortAfterDatingTheBodyWaitsForNothing) {
  struct AfterDating : testing::ForwardingFileSystem {
    bool kill = false;
    bool dated = false;
    std::error_code touch(const std::string& path, const FileInfo& expected,
                          std::int64_t modifiedNanos) override {
      const std::error_code error = real.touch(path, expected, modifiedNanos);
      if (kill) _exit(9);  // as SIGKILL would: nothing unwinds
      dated = true;
      return error;
    }
    // Given up: the header cannot take its name.
    std::error_code rename(FileHandle file, const std::string& from,
                           const std::string& to) override {
      if (dated && to.ends_with(".hdr")) {
        (void)real.close(file);
        return std::make_error_code(std::errc::io_error);
      }
      return real.rename(file, from, to);
    }
  };
  for (const bool killed : {true, false}) {
    TempDir input;
    TempDir output;
    addPair("X", "X's body", input.path());
    Options o = options;
    o.inputDirectory = input.path();
    o.outputDirectory = output.path();
    if (killed) {
      const pid_t child = fork();
      if (child == 0) {
        AfterDating cut;
        cut.kill = true;
        SpoolMover mover(o);
        testing::CapturedStream quiet(std::cout);
        mover.scan();
        mover.processQueue();
        _exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
    } else {
      AfterDating cut;
      SpoolMover mover(o);
      EXPECT_EQ(cycle(mover).first, "Queue: 1 Processed: 0\n");
    }
    EXPECT_FALSE(exists(output / "X.hdr")) << killed;
    SpoolMover next(o);
    EXPECT_EQ(cycle(next).second, "") << killed;
    EXPECT_EQ(readFile(output / "X.eml"), "X's body") << killed;
    EXPECT_TRUE(exists(output / "X.hdr")) << killed;
    EXPECT_TRUE(listDirectory(input.path()).empty()) << killed;
  }
}

// Counts the listings of a directory while it lives: the times it was
// opened and read before being closed again, as inotify reports them.
class ListingCounter {
 public:
  explicit ListingCounter(const std::string& directory)
      : watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(watch, directory.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE);
  }
  ~ListingCounter() { close(watch); }
  int listings() {
    int count = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = read(watch, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // The directory's own events, not its entries'.
        if (event->len == 0) {
          if (event->mask & IN_OPEN) read_ = false;
          if ((event->mask & IN_ACCESS) && !read_) {
            read_ = true;
            ++count;
          }
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  }

 private:
  int watch;
  bool read_ = false;
};

// A start reads the input directory once, however the keeping stands: not
// yet made, made by an earlier run, renamed, or holding what a crash left
// (finished, or put back and moved in the very same cycle).
TEST_F(KeepingTest, AStartListsTheInputOnce) {
  struct FullOutputOnce : testing::ForwardingFileSystem {
    std::string output;
    bool failed = false;
    std::error_code createExclusive(const std::string& path, FileHandle& file) override {
      if (!failed && path.starts_with(output + "/")) {
        failed = true;
        return std::make_error_code(std::errc::no_space_on_device);
      }
      return real.createExclusive(path, file);
    }
  };
  const std::string keeping = in / keepingName();
  const auto keep = [&](const std::string& where, const std::string& id, const std::string& name,
                        const std::string& text) {
    fs::create_directories(where + "/" + id);
    fs::permissions(where, fs::perms::owner_all);
    writeSettledFile(where + "/" + id + "/" + name, text);
  };
  struct Case {
    const char* what;
    std::function<void()> before;
    bool fullOutput;
    const char* status;
    bool movesX = true;
  };
  const std::vector<Case> cases = {
      {"no keeping yet", [] {}, false, "Queue: 1 Processed: 1\n", false},
      {"an earlier run's keeping",
       [&] {
         fs::create_directory(keeping);
         fs::permissions(keeping, fs::perms::owner_all);
       },
       false, "Queue: 1 Processed: 1\n", false},
      {"both files taken, still named in the input too",
       [&] {
         keep(keeping, "x", "X.hdr", "Subject: X\r\n");
         keep(keeping, "x", "X.eml", "X's body");
         fs::create_hard_link(keeping + "/x/X.hdr", in / "X.hdr");
         fs::create_hard_link(keeping + "/x/X.eml", in / "X.eml");
       },
       // X, finished from the keeping, is published like A and counted.
       false, "Queue: 1 Processed: 2\n"},
      {"both files taken, the output full at the first try",
       [&] {
         keep(keeping, "x", "X.hdr", "Subject: X\r\n");
         keep(keeping, "x", "X.eml", "X's body");
       },
       true, "Queue: 2 Processed: 2\n"},
      {"the keeping renamed, the body taken",
       [&] {
         keep(in / "renamed", "x", "X.eml", "X's body");
         writeSettledFile(in / "renamed/input.lock", "");
         writeSettledFile(in / "X.hdr", "Subject: X\r\n");
         writeFile(in / "renamed/x/" + testing::takingRecord(in / "X.hdr"), "");
       },
       false, "Queue: 2 Processed: 2\n"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    fs::remove_all(in.path());
    fs::remove_all(out.path());
    fs::create_directory(in.path());
    fs::create_directory(out.path());
    addPair("A", "A's body");
    each.before();
    FullOutputOnce full;
    full.output = each.fullOutput ? out.path() : "-";
    ListingCounter counter(in.path());
    const auto [status, warnings] = cycle();
    EXPECT_EQ(counter.listings(), 1);
    EXPECT_EQ(status, each.status) << warnings;
    EXPECT_EQ(readFile(out / "A.eml"), "A's body");
    if (each.movesX) {
      EXPECT_EQ(readFile(out / "X.eml"), "X's body");
    }
    EXPECT_FALSE(exists(in / "X.hdr")) << "nothing left behind";
  }
}

// Whatever arrives in the input under a message's name once the mover has
// taken it is a new message, also in a chain where the first mover
// publishes a new X into the second's input while the second moves the old.
TEST_F(KeepingTest, ANewMessageUnderATakenNameIsNeverRemovedWithTheOld) {
  struct NewArrival : testing::ForwardingFileSystem {
    std::string input;
    bool arrived = false;
    std::error_code syncDirectory(const std::string& directory) override {
      if (!arrived && exists(directory + "/X.hdr") && directory != input) {
        arrived = true;  // the old X published: the new one comes
        writeSettledFile(input + "/X.eml", "new X's body");
        writeSettledFile(input + "/X.hdr", "Subject: new X\r\n");
      }
      return real.syncDirectory(directory);
    }
  };
  addPair("X", "old X's body");
  std::pair<std::string, std::string> result;
  {
    NewArrival arrival;
    arrival.input = in.path();
    result = cycle();
    EXPECT_TRUE(arrival.arrived);
  }
  EXPECT_EQ(result, std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()));
  EXPECT_EQ(readFile(out / "X.eml"), "old X's body");
  EXPECT_EQ(readFile(in / "X.hdr"), "Subject: new X\r\n");
  EXPECT_EQ(readFile(in / "X.eml"), "new X's body");
  // The old X is its consumer's until taken: the new one waits for it.
  EXPECT_EQ(cycle().first, "Queue: 1 Processed: 0\n");
  EXPECT_EQ(readFile(out / "X.hdr"), "Subject: X\r\n");
  fs::remove(out / "X.hdr");
  fs::remove(out / "X.eml");
  EXPECT_EQ(cycle().first, "Queue: 1 Processed: 1\n");
  EXPECT_EQ(readFile(out / "X.eml"), "new X's body");
}

// Nothing a consumer has not taken is replaced, nor paired with another
// body: a message whose header's name, body's name, or a header owning its
// body ("qz.smd" and "Qz.smd" alike own "dz.smd") still stands in the
// output waits in the input, says so naming both, and moves once the
// consumer has taken what stood there.
TEST_F(KeepingTest, AMessageWaitsWhileTheOutputHoldsAnEarlierOneOfItsNames) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // in the output, not yet taken
    const char* arriving;             // header-role file; its body is the stem's
    const char* earlier;              // the name the warning names
  };
  const Case cases[] = {
      {"the same pair", {"X.hdr", "X.eml"}, "X.hdr", "X.eml"},
      {"its header alone", {"X.hdr"}, "X.hdr", "X.hdr"},
      {"its body alone", {"X.eml"}, "X.hdr", "X.eml"},
      {"a control file of the other letter case", {"qz.smd", "dz.smd"}, "Qz.smd", "dz.smd"},
      {"another control file owning the data file", {"qz.smd"}, "Qz.smd", "qz.smd"},
      {"both control files", {"qz.smd", "Qz.smd", "dz.smd"}, "qz.smd", "dz.smd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir input;
    TempDir output;
    for (const std::string& name : c.before) writeFile(output / name, "earlier " + name);
    const std::string arriving = c.arriving;
    const std::string body =
        arriving.ends_with(".hdr") ? arriving.substr(0, arriving.size() - 4) + ".eml" : "dz.smd";
    writeSettledFile(input / arriving, "new control");
    writeSettledFile(input / body, "new data");
    Options o = options;
    o.inputDirectory = input.path();
    o.outputDirectory = output.path();
    SpoolMover mover(o);
    const auto [status, warnings] = cycle(mover);
    EXPECT_EQ(status, "Queue: 1 Processed: 0\n");
    EXPECT_NE(warnings.find("message " + (input / arriving) +
                            " waits: the output still holds an earlier " + (output / c.earlier)),
              std::string::npos)
        << warnings;
    for (const std::string& name : c.before) {
      EXPECT_EQ(readFile(output / name), "earlier " + name) << "replaced";
    }
    EXPECT_EQ(readFile(input / arriving), "new control");
    // The consumer takes what stood there: the message follows.
    for (const std::string& name : c.before) fs::remove(output / name);
    EXPECT_EQ(cycle(mover).first, "Queue: 1 Processed: 1\n");
    EXPECT_EQ(readFile(output / arriving), "new control");
    EXPECT_EQ(readFile(output / body), "new data");
  }
}

}  // namespace
}  // namespace spoolpacer
