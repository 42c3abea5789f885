// A body whose input and output share a file system moves by getting a
// second name, not by being copied; everywhere else it is copied as ever,
// and a move cut short in between is finished like any other.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <iostream>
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
    std::error_code link(FileHandle file, const std::string& path,
                         const std::string& newPath) override {
      if (refusal) return refusal;
      return real.link(file, path, newPath);
    }
    std::error_code touch(const std::string& path, const FileInfo& expected) override {
      if (refuseTouch) return std::make_error_code(std::errc::operation_not_permitted);
      return real.touch(path, expected);
    }
  };
  struct Case {
    const char* name;
    std::error_code refusal;
    bool refuseTouch;
  };
  const Case cases[] = {
      {"another file system", std::make_error_code(std::errc::cross_device_link), false},
      {"no hard links", std::make_error_code(std::errc::operation_not_supported), false},
      {"refused", std::make_error_code(std::errc::operation_not_permitted), false},
      {"time not settable", {}, true},
  };
  for (const Case& c : cases) {
    addPair("X", c.name);
    const ino_t source = statOf(in / "X.eml").st_ino;
    std::pair<std::string, std::string> result;
    {
      Refusing refusing;
      refusing.refusal = c.refusal;
      refusing.refuseTouch = c.refuseTouch;
      result = cycle();
    }
    EXPECT_EQ(result, std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()))
        << c.name;
    EXPECT_NE(statOf(out / "X.eml").st_ino, source) << c.name;
    EXPECT_EQ(readFile(out / "X.eml"), c.name);
    EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{"X.eml", "X.hdr"})) << c.name;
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

// What a crash in the middle of a linked move leaves, finished by the next
// run without a warning and without a temporary left behind.
TEST_F(LinkedMoveTest, MovesCutShortAreFinished) {
  struct Case {
    const char* name;
    void (*leave)(const TempDir& in, const TempDir& out);
  };
  const Case cases[] = {
      {"second name under a temporary",
       [](const TempDir& in, const TempDir& out) {
         ASSERT_EQ(link((in / "X.eml").c_str(), (out / ".spoolpacer-h-1-0a-1.tmp").c_str()), 0);
       }},
      {"second name under the final name",
       [](const TempDir& in, const TempDir& out) {
         ASSERT_EQ(link((in / "X.eml").c_str(), (out / "X.eml").c_str()), 0);
       }},
      {"both published, sources still there",
       [](const TempDir& in, const TempDir& out) {
         ASSERT_EQ(link((in / "X.eml").c_str(), (out / "X.eml").c_str()), 0);
         writeFile(out / "X.hdr", "Subject: X\r\n");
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
    c.leave(input, output);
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
