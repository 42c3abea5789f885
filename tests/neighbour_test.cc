// What others sharing the spools can do to a mover: another mover writing
// into the same output (in its own pid namespace, or on another host), a
// writer planting links, devices and hard links in the input, files that
// change while they move, and bodies bigger on paper than on disk. Each must
// leave every message whole somewhere, disclose nothing and stop nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <acl/libacl.h>
#include <sys/acl.h>

#include <boost/filesystem.hpp>

#include "forwarding_file_system.h"
#include "mover_fixture.h"
#include "platform/platform.h"
#include "test_process.h"

namespace spoolpacer {
namespace {

namespace fs = boost::filesystem;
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

// A name in the output is renamed onto a message's final name only while
// it still is the file this mover wrote.
TEST_F(NeighbourTest, ATemporaryReplacedUnderTheMoverIsNotPublished) {
  struct Swapper : testing::ForwardingFileSystem {
    std::string out;
    bool swapped = false;
    std::error_code syncFile(FileHandle file) override {
      if (!swapped) {
        swapped = true;
        // Someone else's file takes the temporary's name.
        for (const std::string& name : listDirectory(out)) {
          if (name.starts_with(".spoolpacer-")) {
            writeFile(out + "/foreign", "someone else's bytes");
            ::rename((out + "/foreign").c_str(), (out + "/" + name).c_str());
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
  EXPECT_EQ(cycle().first, "Queue: 1 Processed: 1\n");
  EXPECT_EQ(readFile(out / "A.eml"), "A's body");
}

// A header whose body is gone is the leftover of our own interrupted move
// only when the output's copy was published after the header arrived;
// otherwise it is a new message whose body is still on its way.
TEST_F(NeighbourTest, OrphanHeaderIsRemovedOnlyWhenPublishedAfterItArrived) {
  for (const bool publishedFirst : {true, false}) {
    TempDir input;
    TempDir output;
    const auto publish = [&] {
      writeFile(output / "X.eml", "earlier body");
      writeFile(output / "X.hdr", "Subject: X\r\n");
    };
    if (publishedFirst) publish();
    // Change times are coarse; make sure the two sides differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writeFile(input / "X.hdr", "Subject: X\r\ndecludeWt: 2\r\n");
    setAge(input / "X.hdr", 120);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!publishedFirst) publish();

    Options o = options;
    o.inputDirectory = input.path();
    o.outputDirectory = output.path();
    SpoolMover mover(o);
    const auto [status, warnings] = cycle(mover);
    if (publishedFirst) {
      EXPECT_EQ(status, "Queue: 1 Processed: 0\n");
      EXPECT_EQ(warnings, "Warning: skipped message " + (input / "X.hdr") + ": Cannot read " +
                              (input / "X.eml") + ": No such file or directory\n");
      EXPECT_TRUE(exists(input / "X.hdr")) << "the new message's header stays";
    } else {
      EXPECT_EQ(status, "Queue: 1 Processed: 1\n");
      EXPECT_EQ(warnings, "");
      EXPECT_FALSE(exists(input / "X.hdr")) << "an interrupted move is completed";
    }
  }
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

// A second name for a file someone else owns would publish it as the body
// of an attacker's message.
TEST_F(NeighbourTest, HardLinkedSourcesAreSkippedNamingTheirLinkCount) {
  TempDir elsewhere;
  for (const char* name : {"B.eml", "H.hdr"}) {
    addPair(fs::path(name).stem().string(), "body");
    const std::string secret = elsewhere / name;
    fs::rename(in / name, secret);
    ASSERT_EQ(link(secret.c_str(), (in / name).c_str()), 0);
  }
  setAge(in / "H.hdr", 120);
  addPair("good", "good body");
  const auto [status, warnings] = cycle();
  EXPECT_EQ(status, "Queue: 3 Processed: 1\n");
  for (const char* name : {"B.eml", "H.hdr"}) {
    EXPECT_NE(warnings.find((in / name) + " has 2 hard links"), std::string::npos) << warnings;
  }
  EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{"good.eml", "good.hdr"}));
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
  addPair("dense", std::string(12 << 20, 'd'));
  struct CountCreations : testing::ForwardingFileSystem {
    int created = 0;
    std::error_code createExclusive(const std::string& path, FileHandle& file) override {
      ++created;
      return real.createExclusive(path, file);
    }
  } counting;
  const auto [status, warnings] = cycle();
  EXPECT_EQ(status, "Queue: 2 Processed: 1\n");
  EXPECT_EQ(warnings, "Warning: skipped message " + (in / "dense.hdr") + ": Cannot write " +
                          (out / "dense.eml") + ": No space left on device\n");
  EXPECT_EQ(counting.created, 2) << "nothing was written for the body that cannot fit";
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

// A source is removed only when it is still the very file that was
// published, unchanged since it was opened.
TEST_F(NeighbourTest, SourcesThatChangedAreNotRemoved) {
  struct Appender : testing::ForwardingFileSystem {
    std::string body;
    bool duringCopy = false;
    bool appended = false;
    void append() {
      if (appended) return;
      appended = true;
      const int fd = open(body.c_str(), O_WRONLY | O_APPEND);
      (void)!::write(fd, "line 40\r\n", 9);
      close(fd);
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
      if (duringCopy) append();
      return real.write(file, data, size);
    }
    std::error_code syncDirectory(const std::string& directory) override {
      if (!duringCopy) append();
      return real.syncDirectory(directory);
    }
  };
  for (const bool duringCopy : {true, false}) {
    TempDir input;
    TempDir output;
    Options o = options;
    o.inputDirectory = input.path();
    o.outputDirectory = output.path();
    writeFile(input / "X.eml", "line 1\r\n");
    writeFile(input / "X.hdr", "Subject: X\r\n");
    setAge(input / "X.hdr", 120);
    std::pair<std::string, std::string> result;
    {
      Appender appender;
      appender.body = input / "X.eml";
      appender.duringCopy = duringCopy;
      SpoolMover mover(o);
      result = cycle(mover);
    }
    EXPECT_EQ(result.first, "Queue: 1 Processed: 0\n") << duringCopy;
    EXPECT_NE(result.second.find((input / "X.eml") + ": File changed while being moved"),
              std::string::npos)
        << result.second;
    EXPECT_EQ(readFile(input / "X.eml"), "line 1\r\nline 40\r\n") << "nothing of it is lost";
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
