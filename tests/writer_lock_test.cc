// A writer's lock holds its body back however the writer took it and
// wherever the mover runs: the lock counts unless its holders are seen and
// none of them may write the file. Writers lock from shells, hand the lock
// to a child and leave, and movers run in containers, behind hidepid, and
// over FUSE views.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "test_process.h"
#include "test_support.h"

namespace spoolpacer {
namespace {

using testing::listDirectory;
using testing::TempDir;
using testing::writeSettledFile;

constexpr uid_t kWriter = 1234;

// A writer at `path` (as `uid`) holding an exclusive flock on a descriptor
// opened with `flags`, in a process group of its own, until the object
// goes. `form` says how the lock came to be held.
class LockingWriter {
 public:
  enum class Form {
    direct,   // the process that took it holds it
    shell,    // `exec 9<file; flock -x 9`: flock(1) took it and left
    handOff,  // taken, handed to a child by fork, and the taker left
  };
  LockingWriter(const std::string& path, Form form, uid_t uid, int flags = O_RDONLY) {
    int ready[2];
    if (pipe(ready) != 0) return;
    group = fork();
    if (group == 0) {
      setpgid(0, 0);
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
      if (form == Form::shell) {
        dup2(ready[1], 8);
        execl("/bin/sh", "sh", "-c",
              "exec 9<\"$1\" && flock -x 9 && printf y >&8 && exec 8>&- && "
              "while :; do sleep 1; done",
              "sh", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      const int fd = open(path.c_str(), flags);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      if (form == Form::handOff && fork() != 0) _exit(0);  // the child holds it on
      (void)!::write(ready[1], "y", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char state = 'n';
    held = group > 0 && ::read(ready[0], &state, 1) == 1 && state == 'y';
    close(ready[0]);
    // The taker reaped, as its parent would: nothing of it is left to see.
    if (form == Form::handOff) reaped = waitpid(group, nullptr, 0) == group;
  }
  ~LockingWriter() {
    if (group <= 0) return;
    kill(-group, SIGKILL);
    if (!reaped) waitpid(group, nullptr, 0);
  }
  LockingWriter(const LockingWriter&) = delete;
  LockingWriter& operator=(const LockingWriter&) = delete;
  bool held = false;

 private:
  pid_t group = -1;
  bool reaped = false;
};

// A bindfs view of `source` at `view` while the object lives.
struct FuseView {
  FuseView(const std::string& source, const std::string& at) : view(at) {
    mounted = std::system(("bindfs '" + source + "' '" + view + "' 2>/dev/null").c_str()) == 0;
  }
  ~FuseView() {
    if (mounted) umount2(view.c_str(), MNT_DETACH);
  }
  std::string view;
  bool mounted = false;
};

bool canRun(const char* command) { return std::system(command) == 0; }

TEST(WriterLockTest, AWritersLockHoldsItsBodyBackHoweverItIsHeld) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write and move as other users";
  enum class Where { plain, pidNamespace, hidepid, fuseView };
  struct Case {
    const char* name;
    LockingWriter::Form form;
    Where where;
  };
  const Case cases[] = {
      {"the shell's exec and flock(1)", LockingWriter::Form::shell, Where::plain},
      {"a locker that handed its lock to a child and left", LockingWriter::Form::handOff,
       Where::plain},
      {"the mover in a pid namespace of its own", LockingWriter::Form::direct, Where::pidNamespace},
      {"the mover behind /proc mounted hidepid=invisible", LockingWriter::Form::direct,
       Where::hidepid},
      {"a FUSE view, the body open for appending", LockingWriter::Form::direct, Where::fuseView},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir input;
    TempDir output;
    TempDir viewed;
    std::vector<std::string> launcher;
    std::optional<FuseView> view;
    std::string spool = input.path();
    uid_t writer = kWriter;
    mode_t mode = 0644;
    switch (c.where) {
      case Where::plain:
        break;
      case Where::pidNamespace:
        if (!canRun("unshare --pid --fork --mount-proc true 2>/dev/null")) {
          GTEST_SKIP() << "this machine does not let the test make pid namespaces";
        }
        launcher = {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc"};
        break;
      case Where::hidepid:
        if (!canRun("unshare --mount --propagation private sh -c "
                    "'mount -t proc -o hidepid=invisible proc /proc' 2>/dev/null")) {
          GTEST_SKIP() << "this machine does not let the test mount /proc with hidepid";
        }
        // The mover as the files' owner, the writer as another who may
        // write them: only hidepid keeps the writer out of the mover's
        // sight.
        launcher = {"unshare",
                    "--mount",
                    "--propagation",
                    "private",
                    "sh",
                    "-c",
                    "mount -t proc -o hidepid=invisible proc /proc && shift && exec setpriv "
                    "--reuid=" +
                        std::to_string(kWriter) + " --regid=" + std::to_string(kWriter) +
                        " --clear-groups " + testing::binaryAnyoneCanRun() + " \"$@\"",
                    "sh"};
        writer = kWriter + 1;
        mode = 0666;
        for (const std::string& dir : {input.path(), output.path()}) {
          ASSERT_EQ(chown(dir.c_str(), kWriter, kWriter), 0);
          ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        }
        break;
      case Where::fuseView:
        view.emplace(input.path(), viewed.path());
        if (!view->mounted) GTEST_SKIP() << "bindfs or FUSE is not available here";
        spool = viewed.path();
        break;
    }
    chmod(input.path().c_str(), c.where == Where::hidepid ? 0755 : 0711);
    writeSettledFile(input / "X.hdr", "Subject: X\r\n");
    writeSettledFile(input / "X.eml", "line 1\r\n");
    for (const char* name : {"X.hdr", "X.eml"}) {
      ASSERT_EQ(chown((input / name).c_str(), kWriter, kWriter), 0);
      ASSERT_EQ(chmod((input / name).c_str(), mode), 0);
    }
    LockingWriter holder(spool + "/X.eml", c.form, writer,
                         c.where == Where::fuseView ? O_WRONLY | O_APPEND : O_RDONLY);
    ASSERT_TRUE(holder.held);
    testing::Process mover({"i=" + spool, "o=" + output.path(), "d=0"}, false, launcher);
    const bool cycled = mover.waitForOutput("Queue: 1 ", std::chrono::seconds(20));
    mover.sendSignal(SIGKILL);
    const testing::ProcessResult result = mover.finish(std::chrono::seconds(10));
    ASSERT_TRUE(cycled) << result.err;
    EXPECT_EQ(result.out, "Queue: 1 Processed: 0\n") << result.err;
    EXPECT_NE(result.err.find("Cannot read " + spool + "/X.eml: File is in use by another program"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(listDirectory(output.path()).empty());
  }
}

}  // namespace
}  // namespace spoolpacer
