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

enum class Kind { ext4, xfs, btrfs, tmpfs, overlay, bindfs, bindfsForceUser, bindfsWide, sshfs };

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
      case Kind::sshfs:
        command = serveOverSsh(at);
        break;
    }
    if (command.empty() || std::system((command + " 2>/dev/null").c_str()) != 0) {
      why = "this machine cannot mount it (" + command + ")";
      return;
    }
    path = at;
    underneath = kind == Kind::bindfs || kind == Kind::bindfsForceUser ||
                         kind == Kind::bindfsWide || kind == Kind::sshfs
                     ? root.path() + "/backing"
                     : at;
  }
  ~MountedFileSystem() {
    if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
    if (!sshd.empty()) {
      (void)!std::system(("kill $(cat " + sshd + ") 2>/dev/null").c_str());
    }
  }
  MountedFileSystem(const MountedFileSystem&) = delete;
  MountedFileSystem& operator=(const MountedFileSystem&) = delete;

  std::string path;  // empty where it is not mounted
  // Where writers write: a view's own tree, whose times its view shows at
  // once, where it caches what was set through it.
  std::string underneath;
  std::string why;

 private:
  // Starts an SSH server for this machine's root alone, on a free port of
  // the loopback address, and gives the command that mounts its view of
  // the backing directory on `at`; empty where none can be started.
  std::string serveOverSsh(const std::string& at) {
    const std::string dir = root.path();
    fs::create_directories(dir + "/backing");
    fs::create_directories("/run/sshd");  // the server's own, for its privilege separation
    if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host && ssh-keygen -q -t " +
                     "ed25519 -N '' -f " + dir + "/user && cp " + dir + "/user.pub " + dir +
                     "/authorized_keys")
                        .c_str()) != 0) {
      return {};
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
      const int port = 20000 + (getpid() * 7 + attempt * 997) % 40000;
      const std::string config = dir + "/sshd_config";
      const std::string text = "ListenAddress 127.0.0.1:" + std::to_string(port) + "\nHostKey " +
                               dir + "/host\nPermitRootLogin prohibit-password\n" +
                               "AuthorizedKeysFile " + dir + "/authorized_keys\nStrictModes no\n" +
                               "PasswordAuthentication no\nSubsystem sftp internal-sftp\n" +
                               "PidFile " + dir + "/sshd.pid\n";
      testing::writeFile(config, text);
      if (std::system(("/usr/sbin/sshd -f " + config + " -E " + dir + "/sshd.log").c_str()) != 0) {
        continue;
      }
      sshd = dir + "/sshd.pid";
      // Nothing cached: what writers make underneath shows at once.
      return "sshfs -p " + std::to_string(port) + " -o IdentityFile=" + dir +
             "/user,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes," +
             "dir_cache=no,attr_timeout=0,entry_timeout=0 root@127.0.0.1:" + dir + "/backing " + at;
    }
    return {};
  }

  TempDir root;
  std::string sshd;  // its pid file, once started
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
      {"sshfs", Kind::sshfs, "(fuse.sshfs) keeps locks on this host only"},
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
      // An output of the case's own: what earlier cases published there
      // would hold their names.
      const TempDir elsewhereOut;
      const std::string output = outputThere ? mounted.path + "/out" : elsewhereOut.path();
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
