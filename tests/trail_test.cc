// The trail an operator follows a message by: one journal entry per step,
// with fields to query, read back from a real journal.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_process.h"
#include "test_support.h"

namespace spoolpacer {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeSettledFile;

constexpr char kJournald[] = "/lib/systemd/systemd-journald";

// Runs a command in mount and pid namespaces of its own, beside a journal
// daemon of its own whose files go to the directory given first.
constexpr char kWithJournal[] = R"(journal="$1"; shift
mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/journal /run/log/journal &&
  mount --bind "$journal" /run/log/journal || exit 90
/lib/systemd/systemd-journald >/dev/null 2>&1 &
for i in $(seq 1 200); do [ -S /run/systemd/journal/socket ] && break; sleep 0.05; done
[ -S /run/systemd/journal/socket ] || exit 91
exec "$@"
)";

TEST(TrailTest, EveryStepOfAMessageIsInTheJournal) {
  if (geteuid() != 0 || access(kJournald, X_OK) != 0 ||
      std::system("unshare -m -p -f --mount-proc true 2>/dev/null") != 0 ||
      std::system("python3 -c '' 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root, namespaces, " << kJournald << " and python3";
  }
  TempDir in;
  TempDir out;
  TempDir journal;
  TempDir scratch;
  // One that moves, one skipped (its files have two owners), and one a run
  // cut short left taken whole in the keeping, which the next finishes.
  writeSettledFile(in / "A.hdr", "Subject: A\r\n");
  writeSettledFile(in / "A.eml", "the body of A\r\n");
  writeSettledFile(in / "B.hdr", "Subject: B\r\n");
  writeSettledFile(in / "B.eml", "the body of B\r\n");
  ASSERT_EQ(chown((in / "B.hdr").c_str(), 1234, 1234), 0);
  const std::string kept = in / (".spoolpacer-keep-" + std::to_string(geteuid())) + "/m-C";
  fs::create_directories(kept);
  fs::permissions(fs::path(kept).parent_path(), fs::perms::owner_all);
  fs::permissions(kept, fs::perms::owner_all);
  writeSettledFile(kept + "/C.hdr", "Subject: C\r\n");
  writeSettledFile(kept + "/C.eml", "the body of C\r\n");
  { std::ofstream(scratch / "with-journal.sh") << kWithJournal; }

  testing::Process mover(
      {"i=" + in.path(), "o=" + out.path(), "d=0"}, false,
      {"unshare", "-m", "-p", "-f", "--kill-child", "--mount-proc", "--propagation", "private",
       "bash", scratch / "with-journal.sh", journal.path()});
  const bool cycled = mover.waitForOutput("Queue: ", std::chrono::seconds(30));
  // The journal daemon goes with the mover: first it takes in what was
  // sent to it (five entries), for up to ten seconds.
  const int takenIn = std::system(
      ("for i in $(seq 1 100); do [ \"$(journalctl --directory=" + journal.path() +
       " MESSAGE_ID=6f3a1c52e0b94d7f8a2b5c4d3e1f0a97 -o cat 2>/dev/null | wc -l)\" -ge 5 ] && "
       "exit 0; sleep 0.1; done; exit 1")
          .c_str());
  mover.sendSignal(SIGKILL);
  const testing::ProcessResult result = mover.finish(std::chrono::seconds(10));
  ASSERT_TRUE(cycled) << result.err;
  EXPECT_EQ(takenIn, 0) << "fewer than five entries reached the journal";
  // C, finished from the keeping, is a publication of the cycle too.
  EXPECT_EQ(result.out, "Queue: 2 Processed: 2\n") << result.err;

  // Read back as an operator queries it, and every field checked.
  const std::string check = R"(
import json, subprocess, sys
journal, spool_in, spool_out = sys.argv[1:4]
def steps(header):
    text = subprocess.run(["journalctl", "--directory=" + journal, "-o", "json",
                           "SPOOLPACER_HEADER=" + header], capture_output=True, text=True).stdout
    return [json.loads(line) for line in text.splitlines() if line.strip()]
a = steps("A.hdr")
assert [e["SPOOLPACER_STEP"] for e in a] == ["taken", "published", "dropped"], a
for e in a:
    assert e["SPOOLPACER_INPUT"] == spool_in and e["SPOOLPACER_OUTPUT"] == spool_out, e
    assert e["SPOOLPACER_BODY"] == "A.eml" and e["SPOOLPACER_BODY_BYTES"] == "15", e
    assert e["SPOOLPACER_MOVE"] == a[0]["SPOOLPACER_MOVE"] != "", e
    assert e["SYSLOG_IDENTIFIER"] == "spoolpacer" and e["PRIORITY"] == "6", e
    assert e["MESSAGE_ID"] == "6f3a1c52e0b94d7f8a2b5c4d3e1f0a97", e
assert a[0]["MESSAGE"] == "taken A.hdr from " + spool_in, a[0]
assert a[1]["MESSAGE"] == "published A.hdr in " + spool_out, a[1]
b = steps("B.hdr")
assert [e["SPOOLPACER_STEP"] for e in b] == ["skipped"], b
assert "have different owners" in b[0]["SPOOLPACER_REASON"], b
assert b[0]["SPOOLPACER_BODY_BYTES"] == "15", b
c = steps("C.hdr")
assert [e["SPOOLPACER_STEP"] for e in c] == ["recovered"], c
assert c[0]["SPOOLPACER_REASON"] == "published: taken by a run cut short", c
assert c[0]["SPOOLPACER_BODY"] == "C.eml" and c[0]["SPOOLPACER_MOVE"] == "m-C", c
assert c[0]["SPOOLPACER_BODY_BYTES"] == "15", c
)";
  { std::ofstream(scratch / "check.py") << check; }
  EXPECT_EQ(std::system(("python3 " + (scratch / "check.py") + " " + journal.path() + " " +
                         in.path() + " " + out.path())
                            .c_str()),
            0);
  EXPECT_EQ(testing::readFile(out / "C.eml"), "the body of C\r\n");
}

}  // namespace
}  // namespace spoolpacer
