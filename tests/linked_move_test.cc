// A body whose input and output share a file system moves by getting a
// second name, not by being copied; everywhere else it is copied as ever,
// and a move cut short in between is finished like any other.
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <acl/libacl.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "forwarding_file_system.h"
#include "mover_fixture.h"

namespace spoolpacer {
namespace {

using testing::listDirectory;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

struct stat statOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "no " << path;
  return st;
}

class LinkedMoveTest : public testing::MoverFixture {
 protected:
  void addPair(const std::string& stem, const std::string& body) {
    writeFile(in / (stem + ".eml"), body);
    writeFile(in / (stem + ".hdr"), "Subject: " + stem + "\r\ndecludeWt: 1\r\n");
    testing::setAge(in / (stem + ".hdr"), 120);
    testing::setAge(in / (stem + ".eml"), 3600);
  }
};

TEST_F(LinkedMoveTest, BodyGetsASecondNameAndLooksAsIfCopied) {
  addPair("X", "the body");
  const struct stat before = statOf(in / "X.eml");
  const std::time_t start = std::time(nullptr);
  EXPECT_EQ(cycle(), std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()));
  const struct stat body = statOf(out / "X.eml");
  EXPECT_EQ(body.st_ino, before.st_ino) << "the very file, not a copy";
  EXPECT_EQ(body.st_nlink, 1u);
  EXPECT_GE(body.st_mtime, start) << "dated when published, as a copy would be";
  EXPECT_EQ(readFile(out / "X.eml"), "the body");
  EXPECT_NE(statOf(out / "X.hdr").st_ino, statOf(out / "X.eml").st_ino);
  EXPECT_EQ(readFile(out / "X.hdr"), "Subject: X\r\n") << "the header is still a copy";
  EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{"X.eml", "X.hdr"}));
  EXPECT_TRUE(listDirectory(in.path()).empty());
}

// Wherever a second name cannot be made, the body is copied, silently.
TEST_F(LinkedMoveTest, CopiedWhereNoSecondNameCanBeMade) {
  struct Refusing : testing::ForwardingFileSystem {
    std::error_code refusal;
    bool refuseTouch = false;
    // A directory where a new name of a file shows a file of its own.
    std::string renumbered;
    std::error_code status(const std::string& path, bool followLinks, FileInfo& info) override {
      const std::error_code error = real.status(path, followLinks, info);
      if (!error && !renumbered.empty() && path.starts_with(renumbered + "/.spoolpacer-")) {
        info.inode ^= 0x5a5a5a5a00000000ULL;
      }
      return error;
    }
    std::error_code link(FileHandle file, const std::string& path,
                         const std::string& newPath) override {
      if (refusal) return refusal;
      return real.link(file, path, newPath);
    }
    std::error_code touch(const std::string& path, const FileInfo& expected,
                          std::int64_t modifiedNanos) override {
      if (refuseTouch) return std::make_error_code(std::errc::operation_not_permitted);
      return real.touch(path, expected, modifiedNanos);
    }
  };
  struct Case {
    const char* name;
    std::error_code refusal;
    bool refuseTouch;
    bool renumbered;  // as sshfs shows the output's names
  };
  const Case cases[] = {
      {"another file system", std::make_error_code(std::errc::cross_device_link), false, false},
      {"no hard links", std::make_error_code(std::errc::operation_not_supported), false, false},
      {"refused", std::make_error_code(std::errc::operation_not_permitted), false, false},
      {"time not settable", {}, true, false},
      {"a link that cannot be proven to be the file", {}, false, true},
  };
  for (const Case& c : cases) {
    addPair("X", c.name);
    const ino_t source = statOf(in / "X.eml").st_ino;
    std::pair<std::string, std::string> result;
    {
      Refusing refusing;
      refusing.refusal = c.refusal;
      refusing.refuseTouch = c.refuseTouch;
      if (c.renumbered) refusing.renumbered = out.path();
      result = cycle();
    }
    EXPECT_EQ(result, std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()))
        << c.name;
    EXPECT_NE(statOf(out / "X.eml").st_ino, source) << c.name;
    EXPECT_EQ(readFile(out / "X.eml"), c.name);
    EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{"X.eml", "X.hdr"})) << c.name;
    // Taken by the consumer, so that the next X finds its names free.
    std::filesystem::remove(out / "X.hdr");
    std::filesystem::remove(out / "X.eml");
  }

  // A body reached through a symbolic link is copied: its target lives
  // elsewhere.
  addPair("L", "linked body");
  TempDir elsewhere;
  testing::writeSettledFile(elsewhere / "target", "linked body");
  ::unlink((in / "L.eml").c_str());
  ASSERT_EQ(symlink((elsewhere / "target").c_str(), (in / "L.eml").c_str()), 0);
  EXPECT_EQ(cycle().first, "Queue: 1 Processed: 1\n");
  EXPECT_NE(statOf(out / "L.eml").st_ino, statOf(elsewhere / "target").st_ino);
  EXPECT_EQ(readFile(elsewhere / "target"), "linked body");

  // And a real second file system.
  if (geteuid() != 0 || mount("tmpfs", out.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "this machine does not let the test mount a file system";
  }
  addPair("T", "over to tmpfs");
  const auto result = cycle();
  umount2(out.path().c_str(), MNT_DETACH);
  EXPECT_EQ(result, std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()));
}

// On one file system a body may only get a second name and take no room;
// where it is copied after all, the room is checked again, counting it,
// before the copy begins.
TEST_F(LinkedMoveTest, RoomIsCheckedAgainBeforeABodyIsCopiedAfterAll) {
  TempDir disk;
  if (geteuid() != 0 || mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "this machine does not let the test mount a file system";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk.path()};
  mkdir((disk / "in").c_str(), 0755);
  mkdir((disk / "out").c_str(), 0755);
  options.inputDirectory = disk / "in";
  options.outputDirectory = disk / "out";
  const std::string body(5 << 20, 'b');
  for (const bool linkRefused : {true, false}) {
    writeFile(disk / "in/X.eml", body);
    writeFile(disk / "in/X.hdr", "Subject: X\r\n");
    testing::setAge(disk / "in/X.eml", 120);
    testing::setAge(disk / "in/X.hdr", 120);
    struct Refusing : testing::ForwardingFileSystem {
      int created = 0;
      std::error_code link(FileHandle, const std::string&, const std::string&) override {
        return std::make_error_code(std::errc::operation_not_permitted);
      }
      std::string output;
      std::error_code createExclusive(const std::string& path, FileHandle& file) override {
        if (path.starts_with(output)) ++created;
        return real.createExclusive(path, file);
      }
    };
    std::optional<Refusing> refusing;
    if (linkRefused) refusing.emplace().output = disk / "out";
    const auto result = cycle();
    if (linkRefused) {
      EXPECT_EQ(result.first, "Queue: 1 Processed: 0\n");
      EXPECT_EQ(result.second, "Warning: skipped message " + (disk / "in/X.hdr") +
                                   ": Cannot write " + (disk / "out/X.eml") +
                                   ": No space left on device\n");
      EXPECT_EQ(refusing->created, 1) << "only the probe of the output was written";
      EXPECT_TRUE(listDirectory(disk / "out").empty());
    } else {
      EXPECT_EQ(result, std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()));
      EXPECT_EQ(readFile(disk / "out/X.eml"), body);
    }
  }
}

// Readers of the output get the same access to a body whether it was
// linked or copied. The header, always copied, shows what a copy gets.
TEST_F(LinkedMoveTest, ALinkedBodyHasTheAccessACopyWouldHave) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  const auto accessOf = [](const std::string& path) {
    const struct stat st = statOf(path);
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    std::string text = "(no list)";
    if (acl != nullptr) {
      char* chars = acl_to_any_text(acl, nullptr, ',', 0);
      text = chars;
      acl_free(chars);
      acl_free(acl);
    }
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
           std::to_string(st.st_mode & 07777) + " " + text;
  };
  struct Case {
    const char* name;
    const char* outputDefault;  // the output directory's default ACL, if any
    mode_t mode;
    bool linked;  // still linked: nothing about the access differs
  };
  const Case cases[] = {
      {"plain", nullptr, 0640, true},
      {"the output lets a reader in", "u::rwx,u:2001:r--,g::r-x,m::r-x,o::---", 0640, false},
      {"set-group-id", nullptr, 02640, false},
  };
  struct NoLinks : testing::ForwardingFileSystem {
    std::error_code link(FileHandle, const std::string&, const std::string&) override {
      return std::make_error_code(std::errc::operation_not_permitted);
    }
  };
  for (const Case& c : cases) {
    for (const bool copied : {false, true}) {
      const std::string name = std::string(c.name) + (copied ? ", copied" : "");
      TempDir input;
      TempDir output;
      options.inputDirectory = input.path();
      options.outputDirectory = output.path();
      if (c.outputDefault != nullptr) {
        acl_t acl = acl_from_text(c.outputDefault);
        ASSERT_NE(acl, nullptr);
        const bool set = acl_set_file(output.path().c_str(), ACL_TYPE_DEFAULT, acl) == 0;
        acl_free(acl);
        if (!set) GTEST_SKIP() << "the temporary directory's file system has no ACLs";
      }
      for (const char* file : {"X.eml", "X.hdr"}) {
        testing::writeSettledFile(input / file, "bytes of " + std::string(file));
        ASSERT_EQ(chown((input / file).c_str(), 1234, 4321), 0);
        ASSERT_EQ(chmod((input / file).c_str(), c.mode), 0);
      }
      const ino_t source = statOf(input / "X.eml").st_ino;
      std::optional<NoLinks> noLinks;
      if (copied) noLinks.emplace();
      EXPECT_EQ(cycle(), std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()))
          << name;
      EXPECT_EQ(accessOf(output / "X.eml"), accessOf(output / "X.hdr")) << name;
      EXPECT_EQ(statOf(output / "X.eml").st_ino == source, c.linked && !copied) << name;
    }
  }
}

// What a crash in the middle of a linked move leaves, finished by the next
// run without a warning and without a temporary left behind.
TEST_F(LinkedMoveTest, MovesCutShortAreFinished) {
  struct Case {
    const char* name;
    void (*leave)(const TempDir& in, const TempDir& out, const TempDir& consumer);
  };
  const Case cases[] = {
      {"second name under a temporary",
       [](const TempDir& in, const TempDir& out, const TempDir&) {
         ASSERT_EQ(link((in / "X.eml").c_str(), (out / ".spoolpacer-h-1-0a-1.tmp").c_str()), 0);
       }},
      {"second name under the final name",
       [](const TempDir& in, const TempDir& out, const TempDir&) {
         ASSERT_EQ(link((in / "X.eml").c_str(), (out / "X.eml").c_str()), 0);
       }},
      {"both published, sources still there",
       [](const TempDir& in, const TempDir& out, const TempDir&) {
         ASSERT_EQ(link((in / "X.eml").c_str(), (out / "X.eml").c_str()), 0);
         writeFile(out / "X.hdr", "Subject: X\r\n");
       }},
      // A consumer that takes messages by renaming them into a folder of
      // its own: the message is published again at once, as it would be
      // had its body been copied ("in both"), never held back.
      {"both published, then renamed away by the consumer",
       [](const TempDir& in, const TempDir&, const TempDir& consumer) {
         ASSERT_EQ(link((in / "X.eml").c_str(), (consumer / "X.eml").c_str()), 0);
         writeFile(consumer / "X.hdr", "Subject: X\r\n");
       }},
  };
  for (const Case& c : cases) {
    TempDir input;
    TempDir output;
    options.inputDirectory = input.path();
    options.outputDirectory = output.path();
    writeFile(input / "X.eml", "the body");
    writeFile(input / "X.hdr", "Subject: X\r\ndecludeWt: 1\r\n");
    testing::setAge(input / "X.hdr", 120);
    testing::setAge(input / "X.eml", 120);
    TempDir consumer;
    c.leave(input, output, consumer);
    EXPECT_EQ(cycle(), std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()))
        << c.name;
    EXPECT_EQ(listDirectory(output.path()), (std::vector<std::string>{"X.eml", "X.hdr"})) << c.name;
    EXPECT_EQ(statOf(output / "X.eml").st_nlink, 1u) << c.name;
    EXPECT_EQ(readFile(output / "X.eml"), "the body") << c.name;
    EXPECT_TRUE(listDirectory(input.path()).empty()) << c.name;
  }
}

}  // namespace
}  // namespace spoolpacer
