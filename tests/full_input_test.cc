// A full input still drains: a mover that ran on it before needs nothing
// new there, and one that cannot make its folder says what the input lacks
// and tries again every cycle instead of ending.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "mover_fixture.h"

namespace spoolpacer {
namespace {

using testing::listDirectory;
using testing::readFile;
using testing::TempDir;

// A file system of its own on `path` while the object lives, as root only:
// a tmpfs of few inodes, or an ext4 image without blocks reserved for root
// (which would let a root mover write where its service account could not).
struct SmallFileSystem {
  enum class Kind { fewInodes, fewBlocks };
  SmallFileSystem(const std::string& at, Kind kind) : path(at) {
    if (geteuid() != 0) return;
    if (kind == Kind::fewInodes) {
      mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, "nr_inodes=64,size=64m,mode=0755") == 0;
      return;
    }
    const std::string made = image.path() + "/disk";
    mounted = std::system(("truncate -s 4M " + made + " && mkfs.ext4 -q -m 0 -N 2048 " + made +
                           " >/dev/null 2>&1 && mount -o loop,nobarrier " + made + " " + path +
                           " 2>/dev/null")
                              .c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  std::string path;
  testing::TempDir image;
  bool mounted = false;
};

// Writes pairs into `directory` until its file system refuses, and then,
// with `blocks`, whatever blocks are left into a file "filler"; the number
// of whole pairs written. A half-written last pair is taken out again.
int fillWithPairs(const std::string& directory, bool blocks) {
  const std::string body(262144, 'b');
  for (int i = 0;; ++i) {
    const std::string stem = directory + "/m" + std::to_string(i);
    bool whole = true;
    for (const auto& [suffix, text] :
         {std::pair<const char*, std::string>{".eml", body}, {".hdr", "Subject: full\r\n"}}) {
      const int fd = open((stem + suffix).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      whole = whole && fd >= 0 &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) close(fd);
    }
    if (!whole) {
      std::filesystem::remove(stem + ".eml");
      std::filesystem::remove(stem + ".hdr");
      const int filler =
          blocks ? open((directory + "/filler").c_str(), O_WRONLY | O_CREAT, 0644) : -1;
      while (filler >= 0 && ::write(filler, body.data(), 512) == 512) {
      }
      if (filler >= 0) close(filler);
      return i;
    }
    testing::setAge(stem + ".eml", 120);
    testing::setAge(stem + ".hdr", 120);
  }
}

class FullInputTest : public testing::MoverFixture {};

TEST_F(FullInputTest, AFullInputDrainsOrSaysWhatItLacks) {
  struct Case {
    const char* name;
    SmallFileSystem::Kind kind;
    bool ranBefore;
    const char* lacking;  // for a mover new to the input
  };
  const Case cases[] = {
      {"no inodes left, a new mover", SmallFileSystem::Kind::fewInodes, false,
       "its file system has no free inodes left"},
      {"no inodes left, a mover that ran before", SmallFileSystem::Kind::fewInodes, true, ""},
      {"no blocks left, a new mover", SmallFileSystem::Kind::fewBlocks, false,
       "its file system has no free space left for this account"},
      {"no blocks left, a mover that ran before", SmallFileSystem::Kind::fewBlocks, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir input;
    TempDir output;
    SmallFileSystem small(input.path(), c.kind);
    if (!small.mounted) GTEST_SKIP() << "this machine does not let the test mount a file system";
    Options o = options;
    o.inputDirectory = input.path();
    o.outputDirectory = output.path();
    if (c.ranBefore) {
      // A first run, with room, leaves its folder behind.
      testing::writeSettledFile(input / "first.eml", "first");
      testing::writeSettledFile(input / "first.hdr", "Subject: first\r\n");
      SpoolMover first(o);
      ASSERT_EQ(cycle(first).first, "Queue: 1 Processed: 1\n");
    }
    const int pairs = fillWithPairs(input.path(), c.kind == SmallFileSystem::Kind::fewBlocks);
    ASSERT_GT(pairs, 0);
    SpoolMover mover(o);
    if (!c.ranBefore) {
      const auto [status, warnings] = cycle(mover);
      EXPECT_EQ(status, "Queue: " + std::to_string(pairs) + " Processed: 0\n");
      EXPECT_EQ(warnings, "Warning: Cannot keep messages in " + input.path() +
                              ": No space left on device: " + c.lacking +
                              ". Nothing is taken from it until a few files and blocks are free "
                              "there for the mover's own folder and records; trying again every "
                              "minute\n");
      // Room made by hand, the same mover goes on.
      std::filesystem::remove(input / "m0.eml");
      std::filesystem::remove(input / "m0.hdr");
      std::filesystem::remove(input / "m1.eml");
      std::filesystem::remove(input / "m1.hdr");
    }
    const int left = c.ranBefore ? pairs : pairs - 2;
    const auto [status, warnings] = cycle(mover);
    EXPECT_EQ(status,
              "Queue: " + std::to_string(left) + " Processed: " + std::to_string(left) + "\n");
    EXPECT_EQ(warnings, "");
    EXPECT_EQ(readFile(output / ("m" + std::to_string(pairs - 1) + ".eml")),
              std::string(262144, 'b'));
    for (const std::string& name : listDirectory(input.path())) {
      EXPECT_TRUE(name == "filler" || name == "lost+found") << name;
    }
  }
}

}  // namespace
}  // namespace spoolpacer
