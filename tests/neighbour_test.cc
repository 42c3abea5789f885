// What others sharing the spools can do to a mover: another mover writing
// into the same output (in its own pid namespace, or on another host), a
// writer planting links, devices and hard links in the input, files that
// change while they move, and bodies bigger on paper than on disk. Each must
// leave every message whole somewhere, disclose nothing and stop nothing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <acl/libacl.h>
#include <sys/acl.h>

#include <filesystem>
#include <map>

#include "forwarding_file_system.h"
#include "mover_fixture.h"
#include "platform/platform.h"
#include "spool/temporary.h"
#include "test_process.h"

namespace spoolpacer {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::listDirectory;
using testing::readFile;
using testing::setAge;
using testing::TempDir;
using testing::writeFile;

class NeighbourTest : public testing::MoverFixture {
 protected:
  void addPair(const std::string& stem, const std::string& body) {
    writeFile(in / (stem + ".eml"), body);
    writeFile(in / (stem + ".hdr"), "Subject: " + stem + "\r\n");
    setAge(in / (stem + ".hdr"), 120);
    setAge(in / (stem + ".eml"), 120);
  }
  // The fixture's options over another pair of spools.
  Options optionsFor(const TempDir& input, const TempDir& output) const {
    Options o = options;
    o.inputDirectory = input.path();
    o.outputDirectory = output.path();
    return o;
  }
};

// Mounts a small tmpfs on `path` for the life of the object, as root only.
struct SmallFileSystem {
  SmallFileSystem(const std::string& where, const char* type, const char* data) : path(where) {
    mounted = geteuid() == 0 && mount(type, path.c_str(), type, 0, data) == 0;
  }
  ~SmallFileSystem() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  std::string path;
  bool mounted = false;
};

// Another mover's temporary is alive while it is locked, whatever its
// name says about the process that wrote it: in a container every mover
// is process 1, so our own id in a name proves nothing.
TEST_F(NeighbourTest, AnotherMoversTemporaryIsNeverRemovedOrRenamed) {
  const std::string pid = std::to_string(platform::currentProcessId());
  const std::string writing = ".spoolpacer-" + pid + "-1.tmp";
  const std::string abandoned = ".spoolpacer-" + pid + "-2.tmp";
  writeFile(out / writing, "another mover's half-written body");
  writeFile(out / abandoned, "a crashed mover's leftover");
  const int theirs = open((out / writing).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(theirs, 0);
  ASSERT_EQ(flock(theirs, LOCK_EX | LOCK_NB), 0);

  addPair("A", "A's body");
  EXPECT_EQ(cycle().first, "Queue: 1 Processed: 1\n");
  EXPECT_EQ(readFile(out / writing), "another mover's half-written body");
  EXPECT_FALSE(exists(out / abandoned)) << "nobody holds it: abandoned";
  EXPECT_EQ(readFile(out / "A.eml"), "A's body");
  close(theirs);
}

// Two movers, each process 1 of its own pid namespace as in containers,
// with their own inputs and one output: every body arrives as its own.
TEST_F(NeighbourTest, MoversInTheirOwnPidNamespacesShareOneOutput) {
  const std::vector<std::string> container = {"unshare", "--pid", "--fork", "--kill-child",
                                              "--mount-proc"};
  if (geteuid() != 0 || std::system("unshare --pid --fork --mount-proc true 2>/dev/null") != 0) {
    GTEST_SKIP() << "this machine does not let the test make pid namespaces";
  }
  TempDir second;
  std::vector<std::pair<std::string, std::string>> expected;  // name, body
  for (int i = 0; i < 3; ++i) {
    for (const auto& [dir, stem] : {std::pair{&in, "a"}, std::pair{&second, "b"}}) {
      const std::string name = stem + std::to_string(i);
      const std::string body(24 << 20, static_cast<char>(stem[0] + i));
      writeFile(*dir / (name + ".eml"), body);
      writeFile(*dir / (name + ".hdr"), "Subject: " + name + "\r\n");
      setAge(*dir / (name + ".hdr"), 120);
      setAge(*dir / (name + ".eml"), 120);
      expected.emplace_back(name, body);
    }
  }
  testing::Process a({"i=" + in.path(), "o=" + out.path(), "d=0"}, false, container);
  testing::Process b({"i=" + second.path(), "o=" + out.path(), "d=0"}, false, container);
  EXPECT_TRUE(a.waitForOutput("Queue: 3 Processed: 3\n", std::chrono::seconds(60)));
  EXPECT_TRUE(b.waitForOutput("Queue: 3 Processed: 3\n", std::chrono::seconds(60)));
  a.sendSignal(SIGKILL);
  b.sendSignal(SIGKILL);
  a.finish(std::chrono::seconds(10));
  b.finish(std::chrono::seconds(10));
  for (const auto& [name, body] : expected) {
    EXPECT_TRUE(readFile(out / (name + ".eml")) == body) << name << " is not its own body";
  }
  EXPECT_EQ(listDirectory(out.path()).size(), 12u) << "no temporary is left";
}

// Two movers whose writers chose the same names publish into one output: a
// reader looking at any moment sees a header with its own body, never one
// writer's header with the other's body, and the last pair is whole.
TEST_F(NeighbourTest, MoversSharingAnOutputNeverMixTwoMessages) {
  TempDir second;
  const std::vector<std::string> names = {"X1", "X2", "X3", "X4"};
  for (const auto& [dir, writer] : {std::pair{&in, 'A'}, std::pair{&second, 'B'}}) {
    for (const std::string& name : names) {
      // Long headers, so that the two movers' copies overlap.
      testing::writeSettledFile(
          *dir / (name + ".hdr"),
          std::string("From: ") + writer + "\r\ndecludeWt: 1\r\n" + std::string(6 << 20, 'h'));
      testing::writeSettledFile(*dir / (name + ".eml"), std::string(6 << 20, writer));
    }
  }
  // The consumer: a header, its body, and the header still the same file
  // afterwards, so that the two were under their names together; then it
  // takes them, header first. Where both movers' messages share a name,
  // the second waits until the first is taken, never replacing it.
  std::atomic<bool> done{false};
  std::atomic<int> pairsSeen{0};
  std::atomic<int> mixed{0};
  std::map<std::string, int> delivered;  // writer and name
  std::thread consumer([&] {
    while (!done) {
      for (const std::string& name : names) {
        const int header = open((out / (name + ".hdr")).c_str(), O_RDONLY | O_CLOEXEC);
        if (header < 0) continue;
        const int body = open((out / (name + ".eml")).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat opened {};
        struct stat named {};
        char from[7] = {};
        char first = 0;
        if (body >= 0 && fstat(header, &opened) == 0 &&
            stat((out / (name + ".hdr")).c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
            pread(header, from, sizeof from, 0) == sizeof from && pread(body, &first, 1, 0) == 1) {
          ++pairsSeen;
          if (from[6] != first) ++mixed;
          ++delivered[std::string(1, from[6]) + name];
          unlink((out / (name + ".hdr")).c_str());
          unlink((out / (name + ".eml")).c_str());
        }
        if (body >= 0) close(body);
        close(header);
      }
    }
  });
  {
    testing::Process a({"i=" + in.path(), "o=" + out.path(), "d=0"});
    testing::Process b({"i=" + second.path(), "o=" + out.path(), "d=0"});
    EXPECT_TRUE(a.waitForOutput("Queue: 4 Processed: ", std::chrono::seconds(60)));
    EXPECT_TRUE(b.waitForOutput("Queue: 4 Processed: ", std::chrono::seconds(60)));
    a.sendSignal(SIGKILL);
    b.sendSignal(SIGKILL);
    a.finish(std::chrono::seconds(10));
    b.finish(std::chrono::seconds(10));
  }
  // What the consumer has not taken yet, it takes now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  done = true;
  consumer.join();
  EXPECT_GT(pairsSeen.load(), 0);
  EXPECT_EQ(mixed.load(), 0) << "of " << pairsSeen.load() << " pairs seen";
  // Every message once: taken by the consumer, or still whole in its input.
  for (const auto& [dir, writer] : {std::pair{&in, 'A'}, std::pair{&second, 'B'}}) {
    for (const std::string& name : names) {
      const int times = delivered[std::string(1, writer) + name];
      const bool waiting = exists(*dir / (name + ".hdr")) && exists(*dir / (name + ".eml"));
      EXPECT_EQ(times + (waiting ? 1 : 0), 1) << writer << name;
    }
  }
  EXPECT_TRUE(listDirectory(out.path()).empty()) << "nothing of the lock or a temporary left";
  testing::reportFigure("neighbours: two movers on one output, " +
                        std::to_string(pairsSeen.load()) + " pairs taken by a consumer, " +
                        std::to_string(mixed.load()) + " mixed");
}

// A name in the output is renamed onto a message's final name only while
// it still is the file this mover wrote.
TEST_F(NeighbourTest, ATemporaryReplacedUnderTheMoverIsNotPublished) {
  struct Swapper : testing::ForwardingFileSystem {
    std::string out;
    bool swapped = false;
    std::error_code syncFile(FileHandle file) override {
      if (!swapped) {
        // Someone else's file takes the temporary's name.
        for (const std::string& name : listDirectory(out)) {
          if (name.starts_with(".spoolpacer-") && name.ends_with(".tmp")) {
            writeFile(out + "/foreign", "someone else's bytes");
            ::rename((out + "/foreign").c_str(), (out + "/" + name).c_str());
            swapped = true;
          }
        }
      }
      return real.syncFile(file);
    }
  };
  addPair("A", "A's body");
  std::pair<std::string, std::string> result;
  {
    Swapper swapper;
    swapper.out = out.path();
    result = cycle();
  }
  EXPECT_EQ(result.first, "Queue: 1 Processed: 0\n");
  EXPECT_TRUE(result.second.starts_with("Warning: skipped message " + (in / "A.hdr") + ": "))
      << result.second;
  EXPECT_FALSE(exists(out / "A.eml")) << "the foreign bytes never become A's body";
  EXPECT_EQ(readFile(in / "A.eml"), "A's body");
  // Dated now by the attempt, as a copy would have been; a cycle later it
  // has rested long enough again.
  setAge(in / "A.eml", 60);
  EXPECT_EQ(cycle().first, "Queue: 1 Processed: 1\n");
  EXPECT_EQ(readFile(out / "A.eml"), "A's body");
}

// A header under a message name is always a message, however the output
// looks: an earlier message of the same name still waiting there, its
// files' times changed by the consumer, proves nothing.
TEST_F(NeighbourTest, OnlyWhatTheMoverSetAsideIsTakenForALeftover) {
  for (const bool touchedByTheConsumer : {false, true}) {
    TempDir input;
    TempDir output;
    writeFile(output / "X.eml", "earlier body");
    writeFile(output / "X.hdr", "Subject: X\r\n");
    testing::writeSettledFile(input / "X.hdr", "Subject: X\r\ndecludeWt: 2\r\n");
    if (touchedByTheConsumer) {
      for (const char* name : {"X.eml", "X.hdr"}) chmod((output / name).c_str(), 0600);
    }
    const Options o = optionsFor(input, output);
    {
      SpoolMover mover(o);
      EXPECT_EQ(cycle(mover),
                std::make_pair(std::string("Queue: 1 Processed: 0\n"),
                               "Warning: skipped message " + (input / "X.hdr") + ": Cannot read " +
                                   (input / "X.eml") + ": No such file or directory\n"));
    }
    EXPECT_TRUE(exists(input / "X.hdr")) << "the new message's header stays";
    // Its body arrives, and it moves once the earlier X has been taken.
    testing::writeSettledFile(input / "X.eml", "new body");
    SpoolMover later(o);
    EXPECT_EQ(cycle(later).first, "Queue: 1 Processed: 0\n");
    EXPECT_EQ(readFile(output / "X.eml"), "earlier body");
    std::filesystem::remove(output / "X.hdr");
    std::filesystem::remove(output / "X.eml");
    EXPECT_EQ(cycle(later).first, "Queue: 1 Processed: 1\n");
    EXPECT_EQ(readFile(output / "X.eml"), "new body");
  }

  // Names like the mover's own are a message's like any other: the mover
  // keeps nothing of its own under names in the spool.
  TempDir input;
  TempDir output;
  testing::writeSettledFile(input / ".spoolpacer-retiring-Z.hdr", "Subject: Z\r\n");
  testing::writeSettledFile(input / ".spoolpacer-retiring-Z.eml", "Z's body");
  SpoolMover mover(optionsFor(input, output));
  EXPECT_EQ(cycle(mover), std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()));
  EXPECT_EQ(readFile(output / ".spoolpacer-retiring-Z.eml"), "Z's body");
}

// Nothing but a regular file is ever opened: a terminal taken as the
// controlling one would let its owner stop the mover, and opening some
// devices does something by itself.
TEST_F(NeighbourTest, DevicesAndFifosAreSkippedWithoutBeingOpened) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  TempDir elsewhere;
  const std::string fifo = elsewhere / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // The headers by hand: writing to a FIFO would wait for a reader.
  for (const char* header : {"T.hdr", "P.hdr", "F.hdr"}) {
    writeFile(in / header, "Subject: x\r\n");
    setAge(in / header, 120);
  }
  ASSERT_EQ(mkfifo((in / "F.eml").c_str(), 0644), 0);
  ASSERT_EQ(symlink(terminal.c_str(), (in / "T.eml").c_str()), 0);
  ASSERT_EQ(symlink(fifo.c_str(), (in / "P.eml").c_str()), 0);
  addPair("good", "good body");

  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const std::string& target : {terminal, fifo, in / "F.eml"}) {
    ASSERT_GE(inotify_add_watch(watch, target.c_str(), IN_OPEN), 0) << target;
  }

  // As a service runs: a session leader without a terminal.
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    std::pair<std::string, std::string> result = cycle();
    const bool gotTerminal = open("/dev/tty", O_RDWR | O_NOCTTY) >= 0;
    const bool ok =
        result.first == "Queue: 4 Processed: 1\n" &&
        result.second.find((in / "T.eml") + ": Not a regular file") != std::string::npos &&
        result.second.find((in / "P.eml") + ": Not a regular file") != std::string::npos &&
        result.second.find((in / "F.eml") + ": Not a regular file") != std::string::npos;
    _exit((gotTerminal ? 1 : 0) | (ok ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the mover took a planted terminal as its own";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "status line or warnings not as expected";
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "a device or FIFO was opened";
  close(watch);
  close(master);
  EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{"good.eml", "good.hdr"}));
}

// Anyone who may write a shared input could put their own header beside
// another user's body, or link another user's file in as their own body:
// a message moves only when both its files have one owner. Other names of
// a file (a hard link elsewhere) then hold nobody's message, and the
// published body is a copy that does not change with them.
TEST_F(NeighbourTest, BothFilesOfAMessageMustHaveOneOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  constexpr uid_t kVictim = 1234;
  constexpr uid_t kAttacker = 65534;
  chmod(in.path().c_str(), 01777);
  const auto own = [&](const std::string& name, uid_t owner, mode_t mode) {
    ASSERT_EQ(chown((in / name).c_str(), owner, owner), 0) << name;
    ASSERT_EQ(chmod((in / name).c_str(), mode), 0) << name;
  };
  // The victim's body under the attacker's header.
  addPair("V", "the victim's private body");
  own("V.eml", kVictim, 0600);
  own("V.hdr", kAttacker, 0666);
  // A queue pair of the victim's, and the attacker's control file beside it.
  for (const char* name : {"qW.smd", "QW.smd", "dW.smd"}) {
    testing::writeSettledFile(in / name, std::string("contents of ") + name);
  }
  own("qW.smd", kVictim, 0600);
  own("dW.smd", kVictim, 0600);
  own("QW.smd", kAttacker, 0666);
  // Second names count as the owner's: the kernel would have refused
  // anyone else.
  platform::overrideHardLinksNeedAccess([] { return true; });
  // The victim's own message, with a second name it made.
  addPair("H", "the victim's held body");
  own("H.eml", kVictim, 0600);
  own("H.hdr", kVictim, 0600);
  TempDir elsewhere;
  const std::string keep = elsewhere / ".keep";
  ASSERT_EQ(link((in / "H.eml").c_str(), keep.c_str()), 0);
  // The victim's file linked in as the attacker's body.
  addPair("A", "");
  ASSERT_EQ(unlink((in / "A.eml").c_str()), 0);
  ASSERT_EQ(link((in / "V.eml").c_str(), (in / "A.eml").c_str()), 0);
  own("A.hdr", kAttacker, 0666);

  const auto [status, warnings] = cycle();
  EXPECT_EQ(status, "Queue: 5 Processed: 2\n");
  const std::string differ = ": The two files of a message have different owners\n";
  // (The attacker's control file, listed after the victim's, finds the data
  // file gone instead.)
  EXPECT_NE(warnings.find("Warning: skipped message " + (in / "QW.smd") + ": "), std::string::npos)
      << warnings;
  for (const auto& [header, body] : {std::pair{"V.hdr", "V.eml"}, std::pair{"A.hdr", "A.eml"}}) {
    const std::string expected = "Warning: skipped message " + (in / header) + ": Cannot move " +
                                 (in / header) + " with " + (in / body) + differ;
    EXPECT_NE(warnings.find(expected), std::string::npos) << expected << "\nin\n" << warnings;
  }
  EXPECT_EQ(listDirectory(out.path()),
            (std::vector<std::string>{"H.eml", "H.hdr", "dW.smd", "qW.smd"}));
  EXPECT_EQ(readFile(out / "dW.smd"), "contents of dW.smd");
  EXPECT_EQ(readFile(out / "H.eml"), "the victim's held body");
  struct stat published {};
  struct stat kept {};
  ASSERT_EQ(stat((out / "H.eml").c_str(), &published), 0);
  ASSERT_EQ(stat(keep.c_str(), &kept), 0);
  EXPECT_NE(published.st_ino, kept.st_ino) << "published as a copy, not another name";
  EXPECT_EQ(published.st_uid, kVictim);
  EXPECT_EQ(kept.st_nlink, 1u) << "the other name is all that is left of the source";
  EXPECT_TRUE(exists(in / "V.eml") && exists(in / "V.hdr") && exists(in / "QW.smd"));
  platform::overrideHardLinksNeedAccess(nullptr);
}

// Where anyone may give a file another name, a second name proves
// nothing about who made it: a bystander who cannot read a victim's files
// links them in as a message of the victim's own, headed to them. Such a
// file moves only where the kernel refuses links to those who may not read
// and write it, or where every name it has is the message's own.
TEST_F(NeighbourTest, HardLinksCountOnlyWhereTheyWereLawful) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  constexpr uid_t kVictim = 1234;
  for (const bool lawful : {false, true}) {
    SCOPED_TRACE(lawful ? "links need access" : "anyone may link");
    platform::overrideHardLinksNeedAccess([&] { return lawful; });
    TempDir input;
    TempDir output;
    TempDir elsewhere;
    chmod(input.path().c_str(), 01777);
    const auto write = [&](const std::string& name, const std::string& contents) {
      testing::writeSettledFile(input / name, contents);
      ASSERT_EQ(chown((input / name).c_str(), kVictim, kVictim), 0);
      ASSERT_EQ(chmod((input / name).c_str(), 0600), 0);
    };
    const auto ln = [&](const std::string& from, const std::string& to) {
      ASSERT_EQ(link((input / from).c_str(), to.c_str()), 0) << to;
    };
    write("W.hdr", "To: attacker@example\r\n");
    write("W.eml", "for the attacker");
    write("V.hdr", "To: friend@example\r\n");
    write("V.eml", "PRIVATE: the victim's secret");
    write("qW.smd", "to attacker");
    write("dW.smd", "for the attacker");
    write("qV.smd", "to friend");
    write("dV.smd", "PRIVATE queue data");
    // The victim's own second name of a body, outside the spool.
    write("H.hdr", "To: friend@example\r\n");
    write("H.eml", "kept elsewhere too");
    ln("H.eml", elsewhere / "H.eml");
    // One file under both names of a message: every name is its own.
    write("S.hdr", "Subject: one file\r\n");
    ln("S.hdr", input / "S.eml");
    if (!lawful) {
      // What the kernel would have refused the bystander otherwise.
      ln("W.hdr", input / "X.hdr");
      ln("V.eml", input / "X.eml");
      ln("qW.smd", input / "QV.smd");
    }

    SpoolMover mover(optionsFor(input, output));
    const auto [status, warnings] = cycle(mover);
    std::vector<std::string> moved = {"S.eml", "S.hdr", "dV.smd", "qV.smd"};
    if (lawful) {
      EXPECT_EQ(status, "Queue: 6 Processed: 6\n");
      moved = {"H.eml", "H.hdr", "S.eml",  "S.hdr",  "V.eml",  "V.hdr",
               "W.eml", "W.hdr", "dV.smd", "dW.smd", "qV.smd", "qW.smd"};
      EXPECT_EQ(warnings, "");
    } else {
      EXPECT_EQ(status, "Queue: 8 Processed: 2\n");
      // Each says where the file's other names are, and who may remove them.
      const std::string removable =
          "; anyone who may write a name's folder can remove that name (in a sticky folder, the "
          "file's owner or the folder's), and the message then moves): ";
      for (const auto& [header, file, names] :
           {std::tuple{"X.hdr", "X.eml", "also named " + (input / "V.eml")},
            std::tuple{"W.hdr", "W.hdr", "also named " + (input / "X.hdr")},
            std::tuple{"V.hdr", "V.eml", "also named " + (input / "X.eml")},
            std::tuple{"qW.smd", "qW.smd", "also named " + (input / "QV.smd")},
            std::tuple{"H.hdr", "H.eml", "1 name outside " + input.path()}}) {
        const std::string expected = "Warning: skipped message " + (input / header) +
                                     ": Cannot move " + (input / file) + " (2 hard links; " +
                                     names + removable;
        EXPECT_NE(warnings.find(expected), std::string::npos) << expected << "\nin\n" << warnings;
      }
      // Skipped for its names, or for finding dV.smd gone with qV.smd:
      // which of the two comes first is the directory's order.
      EXPECT_NE(warnings.find("Warning: skipped message " + (input / "QV.smd") + ": "),
                std::string::npos)
          << warnings;
    }
    EXPECT_EQ(listDirectory(output.path()), moved);
    EXPECT_EQ(readFile(output / "dV.smd"), "PRIVATE queue data");
    EXPECT_EQ(readFile(output / "qV.smd"), "to friend");
    EXPECT_EQ(readFile(output / "S.eml"), "Subject: one file\r\n");
    if (lawful) {
      EXPECT_EQ(readFile(output / "H.eml"), "kept elsewhere too");
    }
  }
  platform::overrideHardLinksNeedAccess(nullptr);
}

// A writer who can list the output learns the names the mover will use
// next, and can put files of those names into the input: empty ones, or
// second names of a message's own files. None of them proves that the
// output is the input.
TEST_F(NeighbourTest, NamesPlantedInTheInputProveNothing) {
  const std::string last = fs::path(temporaryIn(out.path())).filename().string();
  const std::string tag = last.substr(0, last.rfind('-') + 1);
  const unsigned long next = std::stoul(last.substr(tag.size())) + 1;
  addPair("A", "A's body");
  addPair("B", "B's body");
  std::vector<std::string> planted;
  for (unsigned long n = next; n < next + 40; ++n) {
    planted.push_back(tag + std::to_string(n) + ".tmp");
    const std::string path = in / planted.back();
    if (n % 2 == 0) {
      writeFile(path, "");
    } else {
      ASSERT_EQ(link((in / "A.eml").c_str(), path.c_str()), 0);
    }
  }
  const auto [status, warnings] = cycle();
  EXPECT_EQ(status, "Queue: 2 Processed: 2\n");
  EXPECT_EQ(readFile(out / "A.eml"), "A's body");
  EXPECT_EQ(readFile(out / "B.eml"), "B's body");
  for (const std::string& name : planted) EXPECT_TRUE(exists(in / name)) << name;
  EXPECT_EQ(listDirectory(out.path()),
            (std::vector<std::string>{"A.eml", "A.hdr", "B.eml", "B.hdr"}));
}

// A file no one may remove (immutable or append-only, as backups and legal
// holds leave them), or one in a directory that is append-only, would be
// published again after every restart: it is found out before anything
// is written.
TEST_F(NeighbourTest, SourcesNobodyMayRemoveAreSkippedBeforeWriting) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set file attributes";
  const auto setFlags = [](const std::string& path, int flags) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    const bool set = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) close(fd);
    return set;
  };
  struct Case {
    const char* name;
    const char* pinned;  // relative to the input; "" is the input itself
    int flag;
  };
  const Case cases[] = {
      {"immutable body", "X.eml", FS_IMMUTABLE_FL},
      {"append-only header", "X.hdr", FS_APPEND_FL},
      {"append-only input", "", FS_APPEND_FL},
  };
  for (const Case& c : cases) {
    TempDir input;
    TempDir output;
    const Options o = optionsFor(input, output);
    testing::writeSettledFile(input / "X.eml", "body");
    testing::writeSettledFile(input / "X.hdr", "Subject: X\r\n");
    const std::string pinned = c.pinned[0] == '\0' ? input.path() : input / c.pinned;
    if (!setFlags(pinned, c.flag)) GTEST_SKIP() << "the file system keeps no such attributes";
    std::pair<std::string, std::string> result;
    {
      SpoolMover mover(o);
      result = cycle(mover);
    }
    const std::string named = input / (c.pinned[0] == '\0' ? "X.eml" : c.pinned);
    setFlags(pinned, 0);
    EXPECT_EQ(result,
              std::make_pair(std::string("Queue: 1 Processed: 0\n"),
                             "Warning: skipped message " + (input / "X.hdr") + ": Cannot remove " +
                                 named + ": Operation not permitted\n"))
        << c.name;
    EXPECT_TRUE(listDirectory(output.path()).empty()) << c.name;
  }
}

// Headers are always copied, so they show what a copy keeps; a body on
// the same file system is the source file itself under a second name.
TEST_F(NeighbourTest, AccessControlListsGoWithTheFile) {
  addPair("A", "only nobody may read this");
  // Its group shut out, one other user let in; ls shows 0640.
  acl_t acl = acl_from_text("user::rw-,user:nobody:r--,group::---,mask::r--,other::---");
  ASSERT_NE(acl, nullptr);
  if (acl_set_file((in / "A.hdr").c_str(), ACL_TYPE_ACCESS, acl) != 0) {
    acl_free(acl);
    GTEST_SKIP() << "the temporary directory's file system has no ACLs";
  }
  acl_free(acl);
  const auto aclOf = [](const std::string& path) {
    acl_t found = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    char* text = acl_to_any_text(found, nullptr, ',', 0);
    std::string result = text;
    acl_free(text);
    acl_free(found);
    return result;
  };
  const std::string expected = aclOf(in / "A.hdr");
  EXPECT_EQ(cycle().first, "Queue: 1 Processed: 1\n");
  EXPECT_EQ(aclOf(out / "A.hdr"), expected);

  // Unprivileged, the copy cannot keep a group the mover is not in: that
  // group's entry loses its rights, the others stay.
  if (geteuid() == 0) {
    addPair("C", "for root's group and daemon");
    acl = acl_from_text("user::rw-,user:daemon:r--,group::r--,mask::r--,other::---");
    ASSERT_EQ(acl_set_file((in / "C.hdr").c_str(), ACL_TYPE_ACCESS, acl), 0);
    acl_free(acl);
    for (const char* name : {"C.eml", "C.hdr"}) {
      ASSERT_EQ(chown((in / name).c_str(), 65534, 0), 0);
    }
    chmod(in.path().c_str(), 0777);
    chmod(out.path().c_str(), 0777);
    const testing::ProcessResult result =
        testing::runOneCycle({"i=" + in.path(), "o=" + out.path(), "d=0"}, true);
    EXPECT_EQ(result.out, "Queue: 1 Processed: 1\n") << result.err;
    EXPECT_EQ(aclOf(out / "C.hdr"), "user::rw-,user:daemon:r--,group::---,mask::r--,other::---");
  }

  // An output without ACLs: the copy is narrower than the source, never
  // wider (its group may not read it).
  SmallFileSystem noAcls(out.path(), "ramfs", "mode=0755");
  if (!noAcls.mounted) GTEST_SKIP() << "this machine does not let the test mount a file system";
  addPair("B", "only nobody may read this");
  acl = acl_from_text("user::rw-,user:nobody:r--,group::---,mask::r--,other::---");
  ASSERT_EQ(acl_set_file((in / "B.hdr").c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  EXPECT_EQ(cycle().first, "Queue: 1 Processed: 1\n");
  struct stat published {};
  ASSERT_EQ(stat((out / "B.hdr").c_str(), &published), 0);
  EXPECT_EQ(published.st_mode & 0077, 0u);
}

TEST_F(NeighbourTest, HolesAreKeptAndBodiesThatCannotFitAreSkippedBeforeWriting) {
  SmallFileSystem small(out.path(), "tmpfs", "size=8m,mode=0777");
  if (!small.mounted) GTEST_SKIP() << "this machine does not let the test mount a file system";
  // Far bigger on paper than the whole output, with some data in between.
  addPair("sparse", "");
  const std::string body = in / "sparse.eml";
  {
    const int fd = open(body.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "start", 5, 0), 5);
    ASSERT_EQ(pwrite(fd, "middle", 6, 3LL << 30), 6);
    ASSERT_EQ(ftruncate(fd, 100LL << 30), 0);
    close(fd);
  }
  setAge(body, 120);
  addPair("dense", std::string(12 << 20, 'd'));
  struct CountCreations : testing::ForwardingFileSystem {
    int created = 0;
    std::error_code createExclusive(const std::string& path, FileHandle& file) override {
      // (Not the name of the input's holder, written before any move.)
      if (!path.ends_with("/input.holder")) ++created;
      return real.createExclusive(path, file);
    }
  } counting;
  const auto [status, warnings] = cycle();
  EXPECT_EQ(status, "Queue: 2 Processed: 1\n");
  // The output, a tmpfs of mode 0777, is shared without the sticky bit.
  EXPECT_EQ(warnings, testing::unstickyWarning(out.path()) + "Warning: skipped message " +
                          (in / "dense.hdr") + ": Cannot write " + (out / "dense.eml") +
                          ": No space left on device\n");
  // The sparse message's probe of the output, body, header and the record
  // of the header to be published; nothing for the body that cannot fit.
  EXPECT_EQ(counting.created, 4) << "something was written for the body that cannot fit";
  struct stat published {};
  ASSERT_EQ(stat((out / "sparse.eml").c_str(), &published), 0);
  EXPECT_EQ(published.st_size, 100LL << 30);
  EXPECT_LE(published.st_blocks * 512, 1 << 20) << "the holes stayed holes";
  const int fd = open((out / "sparse.eml").c_str(), O_RDONLY);
  char data[6] = {};
  EXPECT_EQ(pread(fd, data, 5, 0), 5);
  EXPECT_EQ(std::string(data, 5), "start");
  EXPECT_EQ(pread(fd, data, 6, 3LL << 30), 6);
  EXPECT_EQ(std::string(data, 6), "middle");
  EXPECT_EQ(pread(fd, data, 6, (3LL << 30) - 6), 6);
  EXPECT_EQ(std::string(data, 6), std::string(6, '\0'));
  close(fd);
  EXPECT_EQ(listDirectory(in.path()), (std::vector<std::string>{"dense.eml", "dense.hdr"}));
}

// The watchdog hears from the mover between the chunks of one long copy,
// not only between messages.
TEST_F(NeighbourTest, ProgressIsReportedWithinOneLongCopy) {
  struct Recorder : testing::ForwardingFileSystem {
    std::vector<char> events;
    std::error_code copy(FileHandle from, FileHandle to, std::size_t size,
                         std::size_t& copied) override {
      events.push_back('c');
      return real.copy(from, to, size, copied);
    }
    std::error_code write(FileHandle file, const char* data, std::size_t size) override {
      events.push_back('c');
      return real.write(file, data, size);
    }
  } recorder;
  addPair("big", std::string(96 << 20, 'b'));
  SpoolMover mover(options);
  mover.setProgress([&] { recorder.events.push_back('p'); });
  EXPECT_EQ(cycle(mover).first, "Queue: 1 Processed: 1\n");
  const std::string events(recorder.events.begin(), recorder.events.end());
  EXPECT_NE(events.find("cpc"), std::string::npos) << events;
}

// Another program at `path` until the object goes, in a process of its own
// (as user `as`, unless 0): holding it open for writing, or holding a lock
// on it taken read-only, as writers of spools do while they write.
class Writer {
 public:
  enum class Holds { openForWriting, exclusiveLock };
  Writer(const std::string& path, Holds holds, uid_t as = 0) {
    int ready[2];
    if (pipe(ready) != 0) return;
    child = fork();
    if (child == 0) {
      if (as != 0 && (setgroups(0, nullptr) != 0 || setgid(as) != 0 || setuid(as) != 0)) _exit(1);
      const int fd = open(path.c_str(), holds == Holds::openForWriting ? O_WRONLY : O_RDONLY);
      const bool ok = fd >= 0 && (holds != Holds::exclusiveLock || flock(fd, LOCK_EX) == 0);
      const char state = ok ? 'y' : 'n';
      (void)!::write(ready[1], &state, 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char state = 'n';
    held = child > 0 && ::read(ready[0], &state, 1) == 1 && state == 'y';
    close(ready[0]);
  }
  ~Writer() {
    if (child <= 0) return;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  bool held = false;

 private:
  pid_t child = -1;
};

// A body another program is still writing is not published: it stays
// whole in the input, with a warning, until its writer is done with it.
TEST_F(NeighbourTest, BodiesStillBeingWrittenWaitForTheirWriter) {
  struct Case {
    const char* name;
    std::optional<Writer::Holds> holds;  // nullopt: written a moment ago, then closed
    bool watched;                        // the system could watch it for writers
  };
  const Case cases[] = {
      {"held open for writing", Writer::Holds::openForWriting, true},
      {"locked by its writer", Writer::Holds::exclusiveLock, true},
      {"locked by its writer, not watched", Writer::Holds::exclusiveLock, false},
      {"written a moment ago", std::nullopt, true},
      {"written a moment ago, not watched", std::nullopt, false},
  };
  for (const Case& c : cases) {
    TempDir input;
    TempDir output;
    const Options o = optionsFor(input, output);
    testing::writeSettledFile(input / "X.hdr", "Subject: X\r\n");
    writeFile(input / "X.eml", "line 1\r\n");
    if (c.holds) setAge(input / "X.eml", 120);
    std::pair<std::string, std::string> result;
    {
      std::optional<Writer> writer;
      if (c.holds) {
        writer.emplace(input / "X.eml", *c.holds);
        ASSERT_TRUE(writer->held) << c.name;
      }
      std::optional<testing::UnwatchedFileSystem> unwatched;
      if (!c.watched) unwatched.emplace();
      SpoolMover mover(o);
      result = cycle(mover);
    }
    EXPECT_EQ(result,
              std::make_pair(std::string("Queue: 1 Processed: 0\n"),
                             "Warning: skipped message " + (input / "X.hdr") + ": Cannot read " +
                                 (input / "X.eml") + ": File is in use by another program\n"))
        << c.name;
    EXPECT_TRUE(listDirectory(output.path()).empty()) << c.name;
    EXPECT_EQ(listDirectory(input.path()), (std::vector<std::string>{"X.eml", "X.hdr"})) << c.name;
    // Its writer done with it, it moves whole.
    setAge(input / "X.eml", 60);
    SpoolMover again(o);
    EXPECT_EQ(cycle(again).first, "Queue: 1 Processed: 1\n") << c.name;
    EXPECT_EQ(readFile(output / "X.eml"), "line 1\r\n") << c.name;
  }
}

// An exclusive lock is a writer's only where its holder could write the
// file: anyone who may read a file may lock it, and would otherwise hold
// another's message back for as long as they liked.
TEST_F(NeighbourTest, OnlyALockItsHolderCouldWriteWithHoldsAMessageBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to lock as other users";
  constexpr uid_t kOwner = 1234;
  constexpr uid_t kReader = 65534;
  struct Case {
    const char* name;
    uid_t holder;
    mode_t mode;
    const char* acl;  // or nullptr
    bool held;
  };
  const Case cases[] = {
      {"a reader's lock", kReader, 0644, nullptr, false},
      {"the owner's lock", kOwner, 0644, nullptr, true},
      {"the lock of another who may write it", kReader, 0666, nullptr, true},
      {"the lock of a user the access list lets write", kReader, 0644,
       "u::rw-,u:65534:rw-,g::r--,m::rw-,o::r--", true},
      {"the lock of a user the access list's mask keeps from writing", kReader, 0644,
       "u::rw-,u:65534:rw-,g::r--,m::r--,o::r--", false},
      {"root's lock", 0, 0644, nullptr, true},
  };
  for (const Case& c : cases) {
    TempDir input;
    TempDir output;
    chmod(input.path().c_str(), 0755);
    testing::writeSettledFile(input / "X.hdr", "Subject: X\r\n");
    testing::writeSettledFile(input / "X.eml", "the body\r\n");
    for (const char* name : {"X.hdr", "X.eml"}) {
      ASSERT_EQ(chown((input / name).c_str(), kOwner, kOwner), 0);
      ASSERT_EQ(chmod((input / name).c_str(), c.mode), 0);
    }
    if (c.acl != nullptr) {
      acl_t list = acl_from_text(c.acl);
      ASSERT_NE(list, nullptr);
      const int set = acl_set_file((input / "X.eml").c_str(), ACL_TYPE_ACCESS, list);
      acl_free(list);
      if (set != 0) GTEST_SKIP() << "this file system keeps no access lists";
    }
    Writer holder(input / "X.eml", Writer::Holds::exclusiveLock, c.holder);
    ASSERT_TRUE(holder.held) << c.name;
    SpoolMover mover(optionsFor(input, output));
    const auto [status, warnings] = cycle(mover);
    if (c.held) {
      EXPECT_EQ(status, "Queue: 1 Processed: 0\n") << c.name;
      EXPECT_EQ(warnings, "Warning: skipped message " + (input / "X.hdr") + ": Cannot read " +
                              (input / "X.eml") + ": File is in use by another program\n")
          << c.name;
    } else {
      EXPECT_EQ(status, "Queue: 1 Processed: 1\n") << c.name << ": " << warnings;
      EXPECT_EQ(readFile(output / "X.eml"), "the body\r\n") << c.name;
    }
  }
}

// A writer that comes for the body once the mover has taken it (while the
// body is copied, linked, or the header copied) finds its name free: what
// it writes is a new file, which waits as a new message, and the message
// published is the one examined, whole.
TEST_F(NeighbourTest, AWriterArrivingAfterTheTakeWritesANewFile) {
  enum class At { bodyCopy, bodyLink, headerCopy };
  struct Arriving : testing::ForwardingFileSystem {
    At at = At::bodyCopy;
    std::string body;
    FileHandle bodyHandle = platform::kNoFile;
    pid_t writer = -1;
    int status = -1;
    bool leaseBroken = false;
    // The writer runs in a process of its own, as a writer appending a
    // line would, making the file where it is missing.
    void arrive() {
      if (writer > 0) return;
      writer = fork();
      if (writer == 0) {
        // Not the mover's files: a copy of its handle would keep its
        // hold alive after the mover let go.
        close_range(3, ~0U, 0);
        const int fd = open(body.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        _exit(fd >= 0 && ::write(fd, "line 40\r\n", 9) == 9 ? 0 : 1);
      }
      // Never kept waiting: the file it opens is not the mover's.
      waitpid(writer, &status, 0);
      leaseBroken = fcntl(static_cast<int>(bodyHandle), F_GETLEASE) != F_RDLCK;
    }
    std::error_code openForReading(const std::string& path, FileHandle& file,
                                   FileInfo& info) override {
      const std::error_code error = real.openForReading(path, file, info);
      if (!error && path == body) bodyHandle = file;
      return error;
    }
    std::error_code link(FileHandle file, const std::string& path,
                         const std::string& newPath) override {
      if (at == At::bodyCopy) return std::make_error_code(std::errc::cross_device_link);
      return real.link(file, path, newPath);
    }
    std::error_code copy(FileHandle from, FileHandle to, std::size_t size,
                         std::size_t& copied) override {
      if (at == At::bodyCopy) arrive();
      return real.copy(from, to, size, copied);
    }
    std::error_code syncFile(FileHandle file) override {
      if (at == At::bodyLink && file == bodyHandle) arrive();
      return real.syncFile(file);
    }
    std::error_code write(FileHandle file, const char* data, std::size_t size) override {
      if (at == At::headerCopy && writer < 0 && bodyHandle != platform::kNoFile &&
          std::string_view(data, size).starts_with("Subject")) {
        arrive();
      }
      return real.write(file, data, size);
    }
  };
  for (const At at : {At::bodyCopy, At::bodyLink, At::headerCopy}) {
    const int n = static_cast<int>(at);
    TempDir input;
    TempDir output;
    const Options o = optionsFor(input, output);
    testing::writeSettledFile(input / "X.hdr", "Subject: X\r\n");
    testing::writeSettledFile(input / "X.eml", "line 1\r\n");
    std::pair<std::string, std::string> result;
    pid_t writer = -1;
    int status = -1;
    {
      Arriving arriving;
      arriving.at = at;
      arriving.body = input / "X.eml";
      SpoolMover mover(o);
      result = cycle(mover);
      writer = arriving.writer;
      status = arriving.status;
      EXPECT_FALSE(arriving.leaseBroken) << n;
    }
    ASSERT_GT(writer, 0) << n;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n;
    EXPECT_EQ(result, std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string())) << n;
    EXPECT_EQ(readFile(output / "X.eml"), "line 1\r\n") << n;
    EXPECT_EQ(listDirectory(input.path()), std::vector<std::string>{"X.eml"}) << n;
    EXPECT_EQ(readFile(input / "X.eml"), "line 40\r\n") << n;
  }
}

// A message whose source changes while it is moved (before its header is
// published) is given up and put back whole, its writer's lines with it.
TEST_F(NeighbourTest, SourcesThatChangedAreNotRemoved) {
  // Where a writer could not be watched for: its writes are all there is.
  // It holds the file open from before the move, as such a writer may: it
  // reaches the file wherever the mover has taken it.
  struct Appender : testing::UnwatchedFileSystem {
    int fd = -1;
    bool duringCopy = false;
    bool appended = false;
    ~Appender() override { close(fd); }
    void append() {
      if (appended) return;
      appended = true;
      (void)!::write(fd, "line 40\r\n", 9);
    }
    // Copied, not linked, so that there is a copy to catch it in.
    std::error_code link(FileHandle file, const std::string& path,
                         const std::string& newPath) override {
      if (duringCopy) return std::make_error_code(std::errc::cross_device_link);
      return real.link(file, path, newPath);
    }
    std::error_code copy(FileHandle from, FileHandle to, std::size_t size,
                         std::size_t& copied) override {
      if (duringCopy) append();
      return real.copy(from, to, size, copied);
    }
    std::error_code write(FileHandle file, const char* data, std::size_t size) override {
      // (Not what the mover writes of its own before any move: its probe
      // of the output, the name of the input's holder.)
      if (duringCopy && taken) append();
      return real.write(file, data, size);
    }
    // Or once the body is in the mover's keeping, before anything is
    // prepared.
    std::error_code moveOpen(FileHandle file, const std::string& from,
                             const std::string& to) override {
      const std::error_code error = real.moveOpen(file, from, to);
      taken = true;
      if (!duringCopy) append();
      return error;
    }
    bool taken = false;
  };
  for (const bool duringCopy : {true, false}) {
    TempDir input;
    TempDir output;
    const Options o = optionsFor(input, output);
    writeFile(input / "X.eml", "line 1\r\n");
    writeFile(input / "X.hdr", "Subject: X\r\n");
    setAge(input / "X.hdr", 120);
    setAge(input / "X.eml", 120);
    std::pair<std::string, std::string> result;
    {
      Appender appender;
      appender.fd = open((input / "X.eml").c_str(), O_WRONLY | O_APPEND);
      appender.duringCopy = duringCopy;
      SpoolMover mover(o);
      result = cycle(mover);
    }
    EXPECT_EQ(result.first, "Queue: 1 Processed: 0\n") << duringCopy;
    EXPECT_NE(result.second.find((input / "X.eml") + ": File changed while being moved"),
              std::string::npos)
        << result.second;
    EXPECT_EQ(readFile(input / "X.eml"), "line 1\r\nline 40\r\n") << "nothing of it is lost";
    setAge(input / "X.eml", 60);  // a cycle later, the writer long done
    SpoolMover again(o);
    EXPECT_EQ(cycle(again).first, "Queue: 1 Processed: 1\n");
    EXPECT_EQ(readFile(output / "X.eml"), "line 1\r\nline 40\r\n");
  }
}

// An output that is the input seen through another file system (a FUSE
// or overlay view) has another device number, yet every publish would
// replace a source.
TEST_F(NeighbourTest, OutputThatIsAViewOfTheInputEndsTheRun) {
  TempDir lower;
  TempDir work;
  TempDir view;
  const std::string data =
      "lowerdir=" + lower.path() + ",upperdir=" + in.path() + ",workdir=" + work.path();
  SmallFileSystem overlay(view.path(), "overlay", data.c_str());
  if (!overlay.mounted) GTEST_SKIP() << "this machine does not let the test mount an overlay";
  addPair("A", "A's body");
  Options o = options;
  o.outputDirectory = view.path();
  SpoolMover mover(o);
  testing::CapturedStream status(std::cout);
  testing::CapturedStream warnings(std::cerr);
  mover.scan();
  try {
    mover.processQueue();
    ADD_FAILURE() << "moved into a view of the input";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Input and output directory are the same: " + view.path());
  }
  EXPECT_EQ(readFile(in / "A.eml"), "A's body");
  EXPECT_TRUE(exists(in / "A.hdr"));
}

// An output that folds case (a Samba share, a case-folding file system)
// finds X.eml when asked for x.eml: another message's file, not to be
// replaced.
TEST_F(NeighbourTest, AMessageNeverReplacesAnotherWhoseNameDiffersInCase) {
  struct FoldingCase : testing::ForwardingFileSystem {
    std::string out;
    std::error_code status(const std::string& path, bool followLinks, FileInfo& info) override {
      std::error_code error = real.status(path, followLinks, info);
      if (error && path.starts_with(out + "/x.")) {
        error = real.status(out + "/X." + path.substr(out.size() + 3), followLinks, info);
      }
      return error;
    }
  };
  writeFile(out / "X.eml", "X's body");
  writeFile(out / "X.hdr", "Subject: X\r\n");
  addPair("x", "x's body");
  std::pair<std::string, std::string> result;
  {
    FoldingCase folding;
    folding.out = out.path();
    result = cycle();
  }
  EXPECT_EQ(result.first, "Queue: 1 Processed: 0\n");
  EXPECT_EQ(result.second, "Warning: skipped message " + (in / "x.hdr") + ": Cannot write " +
                               (out / "x.eml") +
                               ": The output holds a file whose name differs only in case\n");
  EXPECT_EQ(readFile(out / "X.eml"), "X's body");
  EXPECT_EQ(listDirectory(in.path()), (std::vector<std::string>{"x.eml", "x.hdr"}));
}

TEST_F(NeighbourTest, AHeaderDatedInTheFutureIsWarnedAboutHourly) {
  addPair("late", "body");
  setAge(in / "late.hdr", -2 * 60 * 60);
  addPair("soon", "body");
  setAge(in / "soon.hdr", -30);  // clocks a little apart are no news
  SpoolMover mover(options);
  const auto [status, warnings] = cycle(mover);
  EXPECT_EQ(status, "Queue: 2, none eligible.\n");
  EXPECT_EQ(warnings, "Warning: " + (in / "late.hdr") +
                          " is dated in the future; it waits until its time has passed\n");
  EXPECT_EQ(cycle(mover).second, "") << "not again within the hour";
}

}  // namespace
}  // namespace spoolpacer
