// The keeping is found and trusted by what it is, not by its name: renamed,
// widened or aimed at by a link, nothing it holds is stranded silently,
// mixed with another message, sent twice, or made to stop the mail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "forwarding_file_system.h"
#include "mover_fixture.h"
#include "spool/queue_report.h"
#include "test_process.h"

namespace spoolpacer {
namespace {

namespace fs = std::filesystem;
using testing::CapturedStream;
using testing::exists;
using testing::listDirectory;
using testing::readFile;
using testing::TempDir;
using testing::writeSettledFile;

std::string keepingName() { return ".spoolpacer-keep-" + std::to_string(geteuid()); }

class KeepingIdentityTest : public testing::MoverFixture {
 protected:
  void addPair(const std::string& directory, const std::string& stem, const std::string& body) {
    writeSettledFile(directory + "/" + stem + ".eml", body);
    writeSettledFile(directory + "/" + stem + ".hdr", "Subject: " + stem + "\r\n");
  }
  // A message a run cut short left taken whole in the input's keeping,
  // as that run would have left it.
  void leaveKept(const std::string& stem, const std::string& body) {
    const std::string keeping = in / keepingName();
    fs::create_directories(keeping + "/m-" + stem);
    testing::writeFile(keeping + "/input.lock", "");
    fs::permissions(keeping, fs::perms::owner_all);
    fs::permissions(keeping + "/m-" + stem, fs::perms::owner_all);
    addPair(keeping + "/m-" + stem, stem, body);
  }
  // The output's keeping, made as another mover publishing there made it
  // (from an input of its own, which goes again).
  void makeOutputKeeping() {
    TempDir first;
    addPair(first.path(), "A", "A's body");
    Options o = options;
    o.inputDirectory = first.path();
    SpoolMover made(o);
    ASSERT_EQ(cycle(made).first, "Queue: 1 Processed: 1\n");
  }
  std::string queueReport() const {
    std::ostringstream text;
    MoverSettings settings;
    settings.inputDirectory = options.inputDirectory;
    settings.outputDirectory = options.outputDirectory;
    settings.delay = options.delay;
    (void)reportQueue(settings, ReportFormat::text, text);
    return text.str();
  }
};

// A writer of the input links the output keeping's name there to the
// output's keeping: the probe is never read through a link, and mail moves.
TEST_F(KeepingIdentityTest, ALinkToTheOutputsKeepingStopsNothing) {
  ASSERT_NO_FATAL_FAILURE(makeOutputKeeping());
  fs::create_symlink(out / keepingName(), in / keepingName());
  addPair(in.path(), "B", "B's body");
  for (int run = 0; run < 2; ++run) {
    const auto [status, warnings] = cycle();
    EXPECT_EQ(status, run == 0 ? "Queue: 1 Processed: 1\n" : "Queue: 0, none eligible.\n");
    EXPECT_EQ(warnings, "");
  }
  EXPECT_EQ(readFile(out / "B.eml"), "B's body");
  EXPECT_TRUE(fs::is_symlink(in / keepingName())) << "what was planted stays";
}

// A consumer renames the output's keeping while one mover holds its
// publishing lock: another mover finds the keeping by what it is and waits
// for that lock, instead of making a new keeping and publishing at once.
TEST_F(KeepingIdentityTest, ARenamedOutputKeepingStillHoldsEveryMoverBack) {
  ASSERT_NO_FATAL_FAILURE(makeOutputKeeping());
  const std::string lockPath = out / keepingName() + "/publishing.lock";
  const int held = open(lockPath.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);  // another mover in the middle of publishing
  fs::rename(out / keepingName(), out / "taken-by-a-consumer");
  addPair(in.path(), "B", "B's body");
  {
    SpoolMover mover(options);
    const auto [status, warnings] = cycle(mover);
    EXPECT_EQ(status, "Queue: 1 Processed: 0\n");
    EXPECT_NE(warnings.find("publishing.lock"), std::string::npos) << warnings;
    EXPECT_FALSE(exists(out / "B.hdr")) << "published beside another mover's renames";
  }
  close(held);
  EXPECT_EQ(cycle().first, "Queue: 1 Processed: 1\n");
  EXPECT_EQ(readFile(out / "B.eml"), "B's body");
}

// The keeping renamed under a mover that holds its publishing lock, and a
// directory of the account's own made under its name: the mover goes on in
// the keeping it holds, under its lock, and leaves the new one alone.
TEST_F(KeepingIdentityTest, AKeepingRenamedWhilePublishingChangesNothing) {
  struct RenameOnPublish : testing::ForwardingFileSystem {
    std::string output;
    bool renamed = false;
    // As the body takes its name, copied or linked.
    void before(const std::string& to) {
      if (renamed || !to.ends_with("/X.eml")) return;
      renamed = true;
      fs::rename(output + "/" + keepingName(), output + "/elsewhere");
      fs::create_directory(output + "/" + keepingName());
      fs::permissions(output + "/" + keepingName(), fs::perms::owner_all);
    }
    std::error_code rename(FileHandle file, const std::string& from,
                           const std::string& to) override {
      before(to);
      return real.rename(file, from, to);
    }
    std::error_code renameIfSame(const std::string& from, const FileInfo& expected,
                                 const std::string& to) override {
      before(to);
      return real.renameIfSame(from, expected, to);
    }
  };
  addPair(in.path(), "X", "X's body");
  {
    RenameOnPublish cut;
    cut.output = out.path();
    const auto [status, warnings] = cycle();
    EXPECT_TRUE(cut.renamed);
    EXPECT_EQ(status, "Queue: 1 Processed: 1\n");
    EXPECT_EQ(warnings, "");
  }
  EXPECT_EQ(readFile(out / "X.eml"), "X's body");
  EXPECT_EQ(readFile(out / "X.hdr"), "Subject: X\r\n");
  EXPECT_EQ(listDirectory(out / keepingName()), std::vector<std::string>{});
  EXPECT_EQ(cycle().first, "Queue: 0, none eligible.\n");
}

// A writer of a spool that others may rename in renames the keeping at
// a step of a move that reaches into it, and links the old name to a
// directory of its own. The mover goes on in the directory it opened, as
// if nothing had happened: nothing reaches the writer's directory, nothing
// waits or is left in the renamed one, and the message moves whole.
TEST_F(KeepingIdentityTest, AKeepingRenamedAtAnyStepChangesNothing) {
  struct RenameAtStep : testing::ForwardingFileSystem {
    std::string keeping;
    std::string renamed;
    std::string trap;
    int at = 0;
    int steps = 0;
    void before(const std::string& path) {
      if (path != keeping && !path.starts_with(keeping + "/")) return;
      if (!fs::is_directory(fs::symlink_status(keeping))) return;
      if (++steps != at) return;
      fs::rename(keeping, renamed);
      fs::create_directory_symlink(trap, keeping);
    }
    std::error_code status(const std::string& path, bool follow, FileInfo& info) override {
      before(path);
      return real.status(path, follow, info);
    }
    std::error_code openForReading(const std::string& path, FileHandle& file,
                                   FileInfo& info) override {
      before(path);
      return real.openForReading(path, file, info);
    }
    std::error_code openToLook(const std::string& path, FileHandle& file, FileInfo& info) override {
      before(path);
      return real.openToLook(path, file, info);
    }
    std::error_code createExclusive(const std::string& path, FileHandle& file) override {
      before(path);
      return real.createExclusive(path, file);
    }
    std::error_code removeAbandoned(const std::string& path) override {
      before(path);
      return real.removeAbandoned(path);
    }
    std::error_code link(FileHandle file, const std::string& path,
                         const std::string& newPath) override {
      before(path);
      before(newPath);
      return real.link(file, path, newPath);
    }
    std::error_code touch(const std::string& path, const FileInfo& expected,
                          std::int64_t modifiedNanos) override {
      before(path);
      return real.touch(path, expected, modifiedNanos);
    }
    std::error_code rename(FileHandle file, const std::string& from,
                           const std::string& to) override {
      before(from);
      before(to);
      return real.rename(file, from, to);
    }
    std::error_code renameIfSame(const std::string& from, const FileInfo& expected,
                                 const std::string& to) override {
      before(from);
      before(to);
      return real.renameIfSame(from, expected, to);
    }
    std::error_code moveIfSame(const std::string& from, const FileInfo& expected,
                               const std::string& to) override {
      before(from);
      before(to);
      return real.moveIfSame(from, expected, to);
    }
    std::error_code moveOpen(FileHandle file, const std::string& from,
                             const std::string& to) override {
      before(from);
      before(to);
      return real.moveOpen(file, from, to);
    }
    std::error_code makeDirectory(const std::string& path) override {
      before(path);
      return real.makeDirectory(path);
    }
    std::error_code removeDirectory(const std::string& path) override {
      before(path);
      return real.removeDirectory(path);
    }
    std::error_code syncDirectory(const std::string& directory) override {
      before(directory);
      return real.syncDirectory(directory);
    }
    std::error_code remove(const std::string& path) override {
      before(path);
      return real.remove(path);
    }
  };
  // Every file under `directory` whose name starts with "X.".
  const auto messageFilesIn = [](const std::string& directory) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
      if (entry.path().filename().string().starts_with("X.")) found.push_back(entry.path());
    }
    return found;
  };
  for (const bool input : {true, false}) {
    for (int at = 1;; ++at) {
      SCOPED_TRACE(std::string(input ? "input" : "output") + "'s keeping renamed at step " +
                   std::to_string(at));
      TempDir spools[2];
      TempDir trap;
      Options o = options;
      o.inputDirectory = spools[0].path();
      o.outputDirectory = spools[1].path();
      const std::string spool = input ? spools[0].path() : spools[1].path();
      addPair(o.inputDirectory, "X", "X's body");
      {
        // The output's keeping is there before the move, as after any
        // earlier one.
        TempDir earlier;
        addPair(earlier.path(), "E", "E's body");
        Options first = o;
        first.inputDirectory = earlier.path();
        SpoolMover made(first);
        ASSERT_EQ(cycle(made).first, "Queue: 1 Processed: 1\n");
      }
      int steps = 0;
      {
        RenameAtStep writer;
        writer.keeping = spool + "/" + keepingName();
        writer.renamed = spool + "/renamed-by-a-writer";
        writer.trap = trap.path();
        writer.at = at;
        SpoolMover mover(o);
        const auto [status, warnings] = cycle(mover);
        steps = writer.steps;
        EXPECT_EQ(status, "Queue: 1 Processed: 1\n");
        EXPECT_EQ(warnings, "");
      }
      EXPECT_EQ(readFile(o.outputDirectory + "/X.eml"), "X's body");
      EXPECT_EQ(readFile(o.outputDirectory + "/X.hdr"), "Subject: X\r\n");
      EXPECT_FALSE(exists(o.inputDirectory + "/X.hdr") || exists(o.inputDirectory + "/X.eml"));
      EXPECT_EQ(listDirectory(trap.path()), std::vector<std::string>{}) << "reached the writer's";
      if (exists(spool + "/renamed-by-a-writer")) {
        EXPECT_EQ(messageFilesIn(spool + "/renamed-by-a-writer"), std::vector<std::string>{});
      }
      if (steps < at) {  // no step left to rename at
        std::cout << "figure: the " << (input ? "input" : "output")
                  << "'s keeping renamed at each of " << at - 1 << " steps\n";
        EXPECT_GT(at, 5) << "the moves did not reach into the keeping";
        break;
      }
      if (::testing::Test::HasFailure()) break;
    }
  }
}

// A cluster file system gave this mover's input lock away (its host was
// cut off), and another mover took the input over while this one was
// publishing: it stops before the header takes its name, leaves what it
// took for the other to finish, and the message goes out once.
TEST_F(KeepingIdentityTest, AMoverWhoseInputWasTakenOverPublishesNothingMore) {
  struct TakenOver : testing::ForwardingFileSystem {
    std::string holder;
    bool done = false;
    std::error_code renameIfSame(const std::string& from, const FileInfo& expected,
                                 const std::string& to) override {
      takeOver(to);
      return real.renameIfSame(from, expected, to);
    }
    std::error_code rename(FileHandle file, const std::string& from,
                           const std::string& to) override {
      takeOver(to);
      return real.rename(file, from, to);
    }
    // As the body takes its name: the other mover names itself.
    void takeOver(const std::string& to) {
      if (done || !to.ends_with("/X.eml")) return;
      done = true;
      testing::writeFile(holder, "another-host-4242-1\n");
    }
  };
  addPair(in.path(), "X", "X's body");
  {
    TakenOver cut;
    cut.holder = in / keepingName() + "/input.holder";
    SpoolMover mover(options);
    CapturedStream status(std::cout);
    mover.scan();
    try {
      mover.processQueue();
      ADD_FAILURE() << "went on moving";
    } catch (const InputInUse& error) {
      EXPECT_TRUE(error.takenOver());
      EXPECT_EQ(std::string(error.what()),
                "Input directory was taken over by another spoolpacer: " + in.path());
    }
    EXPECT_TRUE(cut.done);
  }
  EXPECT_FALSE(exists(out / "X.hdr")) << "published after the input was taken over";
  EXPECT_FALSE(exists(in / "X.hdr")) << "put back under the other mover";
  // The other mover, as after a crash of this one: a publication it counts.
  EXPECT_EQ(cycle().first, "Queue: 0 Processed: 1\n");
  EXPECT_EQ(readFile(out / "X.eml"), "X's body");
  EXPECT_EQ(readFile(out / "X.hdr"), "Subject: X\r\n");
}

// The lock taken over between two cycles: the next one stops before any
// move.
TEST_F(KeepingIdentityTest, ATakenOverInputStopsTheNextCycle) {
  SpoolMover mover(options);
  ASSERT_EQ(cycle(mover).first, "Queue: 0, none eligible.\n");
  testing::writeFile(in / keepingName() + "/input.holder", "another-host-4242-1\n");
  addPair(in.path(), "X", "X's body");
  EXPECT_THROW(cycle(mover), InputInUse);
  EXPECT_TRUE(exists(in / "X.hdr"));
}

// A keeping renamed by a writer of the input, with a message in it that a
// run cut short left there, is still found and finished.
TEST_F(KeepingIdentityTest, ARenamedInputKeepingIsFinished) {
  leaveKept("Y", "Y's body");
  fs::rename(in / keepingName(), in / "renamed-by-a-writer");
  const auto [status, warnings] = cycle();
  EXPECT_EQ(warnings, "");
  EXPECT_EQ(readFile(out / "Y.eml"), "Y's body");
  EXPECT_EQ(readFile(out / "Y.hdr"), "Subject: Y\r\n");
  EXPECT_FALSE(exists(in / "renamed-by-a-writer/m-Y")) << "finished and dropped";
}

// A keeping others may now write (a chmod -R over the spool) is not
// trusted, and not passed over either: what it holds is named in a warning
// and in the queue report until its access is set back, then finished.
TEST_F(KeepingIdentityTest, AWidenedKeepingIsReportedThenFinished) {
  leaveKept("Y", "Y's body");
  fs::permissions(in / keepingName(), fs::perms::all);
  const auto [status, warnings] = cycle();
  EXPECT_FALSE(exists(out / "Y.hdr"));
  EXPECT_NE(warnings.find(in / keepingName() + "/m-Y/Y.hdr"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("chmod 700"), std::string::npos) << warnings;
  const std::string report = queueReport();
  EXPECT_NE(report.find("Y.hdr"), std::string::npos) << report;
  EXPECT_NE(report.find("kept"), std::string::npos) << report;
  fs::permissions(in / keepingName(), fs::perms::owner_all);
  EXPECT_EQ(cycle().second, "");
  EXPECT_EQ(readFile(out / "Y.eml"), "Y's body");
}

// What the keeping holds is listed by the queue report with its state.
TEST_F(KeepingIdentityTest, TheQueueReportListsKeptMessages) {
  leaveKept("Y", "Y's body");
  const std::string report = queueReport();
  EXPECT_NE(report.find("Y.hdr"), std::string::npos) << report;
  EXPECT_NE(report.find("kept"), std::string::npos) << report;
}

// The record that a header was published cannot be renamed (a scanner
// holds it): the message is still never published again, even once a
// consumer has taken what was published.
TEST_F(KeepingIdentityTest, AFailedRecordNeverSendsTwice) {
  struct RecordHeld : testing::ForwardingFileSystem {
    std::error_code renameIfSame(const std::string& from, const FileInfo& expected,
                                 const std::string& to) override {
      if (to.ends_with("/published")) return std::make_error_code(std::errc::permission_denied);
      return real.renameIfSame(from, expected, to);
    }
    std::error_code createExclusive(const std::string& path, FileHandle& file) override {
      if (path.ends_with("/published")) return std::make_error_code(std::errc::permission_denied);
      return real.createExclusive(path, file);
    }
  };
  addPair(in.path(), "X", "X's body");
  {
    RecordHeld held;
    EXPECT_EQ(cycle().first, "Queue: 1 Processed: 1\n");
  }
  ASSERT_EQ(readFile(out / "X.eml"), "X's body");
  fs::remove(out / "X.hdr");  // a consumer takes it
  fs::remove(out / "X.eml");
  EXPECT_EQ(cycle(), std::make_pair(std::string("Queue: 0, none eligible.\n"), std::string()));
  EXPECT_FALSE(exists(out / "X.hdr")) << "published twice";
}

// A put-back cut short leaves the header kept; a writer then writes a new
// body under its name. The old header never goes out with the new body.
TEST_F(KeepingIdentityTest, AHalfPutBackNeverMixesAPair) {
  struct PutBackCut : testing::ForwardingFileSystem {
    bool giveUp = true;
    bool cut = false;
    std::error_code rename(FileHandle file, const std::string& from,
                           const std::string& to) override {
      if (giveUp && to.ends_with("/X.hdr")) {
        (void)real.close(file);
        return std::make_error_code(std::errc::io_error);
      }
      return real.rename(file, from, to);
    }
    std::error_code moveIfSame(const std::string& from, const FileInfo& expected,
                               const std::string& to) override {
      if (giveUp && !from.ends_with(".eml") && to.ends_with("/X.hdr")) {
        cut = true;
        return std::make_error_code(std::errc::io_error);
      }
      return real.moveIfSame(from, expected, to);
    }
  };
  addPair(in.path(), "X", "alice's body");
  {
    PutBackCut cut;
    (void)cycle();
    EXPECT_TRUE(cut.cut);
  }
  ASSERT_EQ(readFile(in / "X.eml"), "alice's body");
  ASSERT_FALSE(exists(in / "X.hdr"));
  fs::remove(in / "X.eml");
  writeSettledFile(in / "X.eml", "bob's body");
  const auto [status, warnings] = cycle();
  EXPECT_FALSE(exists(out / "X.hdr") && readFile(out / "X.eml") == "bob's body")
      << "alice's header beside bob's body";
  EXPECT_NE(warnings.find("X.hdr"), std::string::npos) << warnings;
  EXPECT_NE(queueReport().find("X.hdr"), std::string::npos) << "still visible as kept";
}

// A run as another account (root, by hand) killed mid-move leaves the
// message in that account's keeping: the service's account says where it
// waits and who can finish it, and the report of one who may look lists
// it.
TEST_F(KeepingIdentityTest, AnotherAccountsKeepingIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::permissions(in.path(), fs::perms::all);
  fs::permissions(out.path(), fs::perms::all);
  leaveKept("Y", "Y's body");  // root's
  const std::string rootsKeeping = in / keepingName();
  const testing::ProcessResult asService =
      testing::runOneCycle({"i=" + in.path(), "o=" + out.path(), "d=0"}, /*unprivileged=*/true);
  EXPECT_EQ(asService.out, "Queue: 0, none eligible.\n");
  EXPECT_NE(asService.err.find(rootsKeeping + " belongs to another account"), std::string::npos)
      << asService.err;
  // Nobody's own run cut short, seen by root.
  const std::string nobodys = in / ".spoolpacer-keep-65534";
  fs::remove_all(nobodys);  // what the service's run made of its own
  fs::rename(rootsKeeping, nobodys);
  for (const auto& entry : fs::recursive_directory_iterator(nobodys)) {
    ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(lchown(nobodys.c_str(), 65534, 65534), 0);
  const auto [status, warnings] = cycle();
  EXPECT_NE(warnings.find("Message " + nobodys + "/m-Y/Y.hdr was taken by a spoolpacer of another"),
            std::string::npos)
      << warnings;
  EXPECT_NE(queueReport().find("kept by another account's spoolpacer"), std::string::npos);
  EXPECT_FALSE(exists(out / "Y.hdr")) << "only its own account finishes it";
}

// What an earlier release left when a run of it was cut short after
// publishing, between its two retiring renames: the body under its retiring
// name, the header under its own. It is put back and published whole, by
// that release's own rule, before a writer can reuse the body's name under
// the old header; the old release's publishing lock, held by nobody, goes.
TEST_F(KeepingIdentityTest, AnEarlierReleasesLeftoversAreFinished) {
  writeSettledFile(in / "A.hdr", "To: alice@example\r\n");
  writeSettledFile(in / ".spoolpacer-retiring-A.eml", "alice's body");
  testing::writeFile(out / ".spoolpacer-publishing.lock", "");
  // Another owner's file under a retiring name is not that release's.
  writeSettledFile(in / "B.hdr", "To: bob@example\r\n");
  writeSettledFile(in / ".spoolpacer-retiring-B.eml", "planted");
  if (geteuid() == 0) {
    ASSERT_EQ(chown((in / ".spoolpacer-retiring-B.eml").c_str(), 65534, 65534), 0);
  }
  // Cut short after its header took the retiring name: all that is left.
  writeSettledFile(in / ".spoolpacer-retiring-C.eml", "To: carol@example\r\n");
  std::pair<std::string, std::string> first;
  {
    SpoolMover mover(options);
    // A writer's body under such a name, written since the run began, its
    // header still to come.
    testing::writeFile(in / ".spoolpacer-retiring-Y.eml", "a writer's body");
    first = cycle(mover);
  }
  const auto& [status, warnings] = first;
  EXPECT_EQ(readFile(in / ".spoolpacer-retiring-Y.eml"), "a writer's body");
  EXPECT_EQ(readFile(out / "A.hdr"), "To: alice@example\r\n");
  EXPECT_EQ(readFile(out / "A.eml"), "alice's body");
  EXPECT_NE(warnings.find("put back " + (in / "A.eml")), std::string::npos) << warnings;
  EXPECT_FALSE(exists(in / ".spoolpacer-retiring-C.eml"));
  EXPECT_FALSE(exists(out / "C.eml")) << "published by that release already";
  EXPECT_NE(warnings.find("removed " + (in / ".spoolpacer-retiring-C.eml")), std::string::npos)
      << warnings;
  EXPECT_FALSE(exists(out / ".spoolpacer-publishing.lock"));
  if (geteuid() == 0) {
    EXPECT_TRUE(exists(in / ".spoolpacer-retiring-B.eml"));
    EXPECT_FALSE(exists(in / "B.eml"));
  }
  // The writer reusing the name later sends its own pair only, once
  // alice's has been taken by its consumer.
  writeSettledFile(in / "A.eml", "bob's body");
  writeSettledFile(in / "A.hdr", "To: bob@example\r\n");
  // (B, as root, waits too, for what its planted body proves.)
  const std::string waiting = cycle().first;
  EXPECT_TRUE(waiting.ends_with(" Processed: 0\n")) << waiting;
  EXPECT_EQ(readFile(out / "A.hdr"), "To: alice@example\r\n");
  std::filesystem::remove(out / "A.hdr");
  std::filesystem::remove(out / "A.eml");
  const std::string moved = cycle().first;
  EXPECT_TRUE(moved.ends_with(" Processed: 1\n")) << moved;
  EXPECT_EQ(readFile(out / "A.hdr"), "To: bob@example\r\n");
  EXPECT_EQ(readFile(out / "A.eml"), "bob's body");
}

// A spool others may write without the sticky bit lets them rename the
// keeping: said once at start, what to set with it; a sticky one or one
// only the owner writes says nothing.
TEST_F(KeepingIdentityTest, ASpoolOthersMayRenameInIsSaidOnce) {
  fs::permissions(in.path(), fs::perms::all);
  fs::permissions(out.path(), fs::perms::all | fs::perms::sticky_bit);
  addPair(in.path(), "A", "A's body");
  {
    SpoolMover mover(options);
    EXPECT_EQ(cycle(mover).second, testing::unstickyWarning(in.path()));
    addPair(in.path(), "B", "B's body");
    EXPECT_EQ(cycle(mover).second, "") << "once a run";
  }
  fs::permissions(in.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  addPair(in.path(), "C", "C's body");
  EXPECT_EQ(cycle(), std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()));
}

// An output inside a keeping would strand what is published there.
TEST_F(KeepingIdentityTest, AnOutputInsideAKeepingIsRefused) {
  addPair(in.path(), "A", "A's body");
  ASSERT_EQ(cycle().first, "Queue: 1 Processed: 1\n");
  addPair(in.path(), "B", "B's body");
  Options o = options;
  o.outputDirectory = in / keepingName();
  SpoolMover mover(o);
  testing::CapturedStream quiet(std::cout);
  try {
    mover.scan();
    mover.processQueue();
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(o.outputDirectory), std::string::npos) << error.what();
  }
  EXPECT_TRUE(exists(in / "B.hdr"));
}

}  // namespace
}  // namespace spoolpacer
