// Mail moves on every file system a spool is likely to sit on, the input
// and the output on one of them or on two: local ones, a union, and FUSE
// views that show one owner or wider rights than they keep, where the mover
// says once what it cannot promise there and moves the mail all the same.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mover_fixture.h"

namespace spoolpacer {
namespace {

namespace fs = std::filesystem;
using testing::listDirectory;
using testing::readFile;
using testing::TempDir;
using testing::writeSettledFile;

enum class Kind { ext4, xfs, btrfs, tmpfs, overlay, bindfs, bindfsForceUser, bindfsWide };

// A file system of `kind` mounted on a directory of its own while the
// object lives, as root only; `why` says why not where it could not be.
class MountedFileSystem {
 public:
  explicit MountedFileSystem(Kind kind) {
    const std::string at = root.path() + "/mnt";
    fs::create_directories(at);
    const std::string image = root.path() + "/image";
    std::string command;
    switch (kind) {
      case Kind::ext4:
      case Kind::xfs:
      case Kind::btrfs: {
        const char* name = kind == Kind::ext4 ? "ext4" : kind == Kind::xfs ? "xfs" : "btrfs";
        const char* quiet = kind == Kind::btrfs ? "-q" : kind == Kind::xfs ? "-q" : "-q -F";
        command = "truncate -s 320M " + image + " && mkfs." + name + " " + quiet + " " + image +
                  " >/dev/null 2>&1 && mount -o loop " + image + " " + at;
        break;
      }
      case Kind::tmpfs:
        command = "mount -t tmpfs -o size=64m tmpfs " + at;
        break;
      case Kind::overlay:
        fs::create_directories(root.path() + "/lower");
        fs::create_directories(root.path() + "/upper");
        fs::create_directories(root.path() + "/work");
        command = "mount -t overlay overlay -o lowerdir=" + root.path() +
                  "/lower,upperdir=" + root.path() + "/upper,workdir=" + root.path() + "/work " +
                  at;
        break;
      case Kind::bindfs:
      case Kind::bindfsForceUser:
      case Kind::bindfsWide:
        fs::create_directories(root.path() + "/backing");
        command =
            "bindfs " +
            std::string(kind == Kind::bindfsForceUser ? "--force-user=1234 --force-group=1234 "
                        : kind == Kind::bindfsWide    ? "--perms=a+rwX "
                                                      : "") +
            root.path() + "/backing " + at;
        break;
    }
    if (std::system((command + " 2>/dev/null").c_str()) != 0) {
      why = "this machine cannot mount it (" + command + ")";
      return;
    }
    path = at;
    underneath = kind == Kind::bindfs || kind == Kind::bindfsForceUser || kind == Kind::bindfsWide
                     ? root.path() + "/backing"
                     : at;
  }
  ~MountedFileSystem() {
    if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
  }
  MountedFileSystem(const MountedFileSystem&) = delete;
  MountedFileSystem& operator=(const MountedFileSystem&) = delete;

  std::string path;  // empty where it is not mounted
  // Where writers write: a view's own tree, whose times its view shows at
  // once, where it caches what was set through it.
  std::string underneath;
  std::string why;

 private:
  TempDir root;
};

class FileSystemTableTest : public testing::MoverFixture {};

TEST_F(FileSystemTableTest, MailMovesOnEveryFileSystemNamed) {
  struct Case {
    const char* name;
    Kind kind;
    // It shows files made there as another account's or as open to all.
    const char* shows;
  };
  const Case cases[] = {
      {"ext4", Kind::ext4, nullptr},
      {"xfs", Kind::xfs, nullptr},
      {"btrfs", Kind::btrfs, nullptr},
      {"tmpfs", Kind::tmpfs, nullptr},
      {"overlayfs", Kind::overlay, nullptr},
      {"bindfs", Kind::bindfs, nullptr},
      {"bindfs --force-user", Kind::bindfsForceUser,
       "shows every file made there as account 1234's"},
      {"bindfs --perms=a+rwX", Kind::bindfsWide,
       "shows every file made there as open to others (mode 0666)"},
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems";
  std::string notHere;
  for (const Case& c : cases) {
    for (const bool outputThere : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (outputThere ? ", both spools" : ", the input only"));
      MountedFileSystem mounted(c.kind);
      if (mounted.path.empty()) {
        notHere += "\n" + mounted.why;
        continue;
      }
      const std::string input = mounted.path + "/in";
      const std::string output = outputThere ? mounted.path + "/out" : out.path();
      fs::create_directories(input);
      fs::create_directories(output);
      struct stat mountedThere {};
      struct stat elsewhere {};
      ASSERT_EQ(stat(input.c_str(), &mountedThere), 0);
      ASSERT_EQ(stat(out.path().c_str(), &elsewhere), 0);
      ASSERT_NE(mountedThere.st_dev, elsewhere.st_dev) << "not on a file system of its own";
      Options o = options;
      o.inputDirectory = input;
      o.outputDirectory = output;
      // Twice: the second run finds the keepings the first one made.
      for (int run = 0; run < 2; ++run) {
        const std::string stem = "m" + std::to_string(run);
        const std::string written = mounted.underneath + "/in/" + stem;
        writeSettledFile(written + ".eml", "body of " + stem);
        writeSettledFile(written + ".hdr", "Subject: " + stem + "\r\n");
        SpoolMover mover(o);
        const auto [status, warnings] = cycle(mover);
        EXPECT_EQ(status, "Queue: 1 Processed: 1\n") << warnings;
        EXPECT_EQ(readFile(output + "/" + stem + ".eml"), "body of " + stem);
        EXPECT_EQ(readFile(output + "/" + stem + ".hdr"), "Subject: " + stem + "\r\n");
        EXPECT_TRUE(listDirectory(input).empty());
        for (const std::string& spool : {input, output}) {
          const bool said = warnings.find("the file system of " + spool + " " +
                                          (c.shows ? c.shows : "")) != std::string::npos;
          if (c.shows != nullptr && (spool == input || outputThere)) {
            EXPECT_TRUE(said) << spool << ": " << warnings;
          } else {
            EXPECT_EQ(warnings.find("the file system of " + spool), std::string::npos) << warnings;
          }
        }
        EXPECT_EQ(warnings.find("Cannot"), std::string::npos) << warnings;
      }
      // One keeping in each spool, the second run's the first's.
      for (const std::string& spool : {input, output}) {
        int keepings = 0;
        for (const auto& entry : fs::directory_iterator(spool)) {
          keepings += entry.path().filename().string().starts_with(".spoolpacer-keep-");
        }
        EXPECT_EQ(keepings, 1) << spool;
      }
    }
  }
  if (!notHere.empty()) GTEST_SKIP() << "not run here:" << notHere;
}

}  // namespace
}  // namespace spoolpacer
