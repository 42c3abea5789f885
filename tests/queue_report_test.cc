// The queue report against the mover itself: for one message of each
// reason a message waits or is skipped, what the report says the mover
// would do is what the mover then does with the same spool, and what the
// report writes (text and JSON) and its exit status say so too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mover_fixture.h"
#include "platform/test_overrides.h"
#include "spool/queue_report.h"
#include "test_process.h"

namespace spoolpacer {
namespace {

using testing::listDirectory;
using testing::setAge;
using testing::TempDir;
using testing::writeFile;
using testing::writeSettledFile;
using Action = QueuedMessage::Action;

// The tests share options with the fixture's cycle(), so once a test points options at a spool,
// the report and the mover both look at that same spool. The in and out directories serve the
// tests that need only one spool.
class QueueReportTest : public testing::MoverFixture {
 protected:
  // The one message of the spool, as the report judges it.
  std::vector<QueuedMessage> judged() {
    // The callback copies each message, so the result outlives judgeQueue(). A vector rather than
    // a single message lets the caller notice when none or two were reported.
    std::vector<QueuedMessage> all;
    judgeQueue(options, [&](const QueuedMessage& m) { all.push_back(m); });
    return all;
  }
  // The body's size follows from the stem: "body of " is 8 bytes, so "ready" and "young" each give
  // the 13 bytes expected further down. Settled files come out about two minutes old, as the "age
  // 2m" expectations show.
  static void addPair(const TempDir& dir, const std::string& stem) {
    writeSettledFile(dir / (stem + ".eml"), "body of " + stem);
    writeSettledFile(dir / (stem + ".hdr"), "Subject: " + stem + "\r\n");
  }
  void addPair(const std::string& stem) { addPair(in, stem); }
};

TEST_F(QueueReportTest, SaysWhatTheMoverThenDoesForEveryReason) {
  // Giving a file to another owner takes root, so that one case is left out for other users and
  // the rest still run.
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const TempDir& in)> make;  // the message X
    Action action;
    const char* reason;
    bool needsRoot = false;
  };
  // Keeps the body open for writing while both the report and the mover look at it. The lambda
  // below fills it by reference, and the end of each round empties it.
  std::optional<int> writer;
  const Case cases[] = {
      {"old enough", [&](const TempDir& in) { addPair(in, "X"); }, Action::move, ""},
      {"too young",
       [&](const TempDir& in) {
         addPair(in, "X");
         // Only the header is made younger. The body stays settled, so the header's age alone
         // decides.
         setAge(in / "X.hdr", 30);
       },
       Action::wait, "too-young"},
      {"dated ahead",
       [&](const TempDir& in) {
         addPair(in, "X");
         // A negative age puts the file's time ahead of the clock, here by an hour.
         setAge(in / "X.hdr", -3600);
       },
       Action::wait, "dated-ahead"},
      {"body missing", [&](const TempDir& in) { writeSettledFile(in / "X.hdr", "Subject: X\r\n"); },
       Action::wait, "body-missing"},
      {"written a moment ago",
       [&](const TempDir& in) {
         addPair(in, "X");
         // The reverse of the young header: the header is old enough, but its body was changed a
         // second ago and may still be growing.
         setAge(in / "X.eml", 1);
       },
       Action::wait, "written-recently"},
      {"a writer at work",
       [&](const TempDir& in) {
         addPair(in, "X");
         // Opening without truncating or writing leaves the body's time as it was, so the open
         // descriptor is the only thing that sets this case apart from the one that moves.
         writer = open((in / "X.eml").c_str(), O_WRONLY | O_CLOEXEC);
       },
       Action::wait, "in-use"},
      {"different owners",
       [&](const TempDir& in) {
         addPair(in, "X");
         ASSERT_EQ(chown((in / "X.eml").c_str(), 1234, 1234), 0);
       },
       Action::skip, "owners-differ", true},
      {"hard links nobody vouches for",
       [&](const TempDir& in) {
         addPair(in, "X");
         // The second name raises the body's link count to two. It ends in neither .hdr nor .smd,
         // so it adds no message and the report still has one entry.
         ASSERT_EQ(link((in / "X.eml").c_str(), (in / "elsewhere").c_str()), 0);
       },
       Action::skip, "hard-links"},
      {"not a regular file",
       [&](const TempDir& in) {
         writeSettledFile(in / "X.hdr", "Subject: X\r\n");
         // The name is right but the file is a FIFO. A plain blocking open for reading would wait
         // for a writer that never comes here.
         ASSERT_EQ(mkfifo((in / "X.eml").c_str(), 0600), 0);
       },
       Action::skip, "not-a-file"},
  };
  // Answers no for the whole loop, so the hard link case does not depend on the machine the test
  // runs on. The override outlives the loop and is taken back after it.
  platform::overrideHardLinksNeedAccess([] { return false; });
  for (const Case& c : cases) {
    if (c.needsRoot && !root) continue;
    // New directories for each case: a message that waits or is skipped stays in its spool and
    // would otherwise be counted in the next round.
    TempDir input;
    TempDir output;
    options.inputDirectory = input.path();
    options.outputDirectory = output.path();
    c.make(input);
    // The report has to come before cycle(), because a message that the mover takes is no longer
    // there to be judged.
    const std::vector<QueuedMessage> report = judged();
    ASSERT_EQ(report.size(), 1u) << c.name;
    const QueuedMessage& m = report[0];
    EXPECT_EQ(m.header, "X.hdr") << c.name;
    EXPECT_EQ(m.action, c.action) << c.name;
    EXPECT_EQ(m.reason, c.reason) << c.name << ": " << m.detail;
    // Checked before the mover runs, since afterwards the output may rightly hold the pair.
    EXPECT_EQ(listDirectory(output.path()), std::vector<std::string>{}) << "the report wrote";

    // The mover, on the same spool.
    const auto [status, warnings] = cycle();
    const bool moved = listDirectory(output.path()) == std::vector<std::string>{"X.eml", "X.hdr"};
    EXPECT_EQ(moved, c.action == Action::move) << c.name << ": " << status << warnings;
    // Where the report gives a detail, it must appear word for word in the mover's warnings. Cases
    // with an empty detail have no text to compare.
    if (c.action != Action::move && !m.detail.empty()) {
      EXPECT_NE(warnings.find(m.detail), std::string::npos)
          << c.name << ": the report's reason is not the mover's:\n"
          << m.detail << "\n"
          << warnings;
    }
    // The exchange hands out the descriptor and empties the optional in one step, so it is closed
    // once and the following cases find no writer.
    if (writer) close(*std::exchange(writer, std::nullopt));
  }
  platform::overrideHardLinksNeedAccess(nullptr);
}

// What the real program writes: a text line per message and a summary, or
// one JSON document, and a status that says whether anything is held back.
TEST_F(QueueReportTest, TheProgramReportsAsTextAndJsonWithItsStatus) {
  // With a delay of 0 a header is old enough at 60 seconds. Of the four messages, ready and Q8
  // (about 120 s) and lonely (190 s) pass, and young (10 s) does not. Lonely has no body, which
  // leaves two to move and one held back.
  addPair("ready");
  writeSettledFile(in / "lonely.hdr", "Subject: lonely\r\n");
  // 190 seconds is 3m 10s. The expectations stop at "3m 1", so they still hold up to 3m 19s if the
  // program starts late.
  setAge(in / "lonely.hdr", 190);
  addPair("young");
  setAge(in / "young.hdr", 10);
  // Bodies without a header: a writer's late lines, half a queue pair.
  writeSettledFile(in / "late.eml", "late lines");
  setAge(in / "late.eml", 330);
  writeSettledFile(in / "d7.smd", "data");
  // A queue pair whose header's name is upper case has its body.
  writeSettledFile(in / "Q8.smd", "control");
  writeSettledFile(in / "d8.smd", "data");
  const std::vector<std::string> spool = {"i=" + in.path(), "o=" + out.path(), "d=0"};
  const auto run = [&](const std::string& mode, const std::vector<std::string>& args) {
    std::vector<std::string> all = {mode};
    all.insert(all.end(), args.begin(), args.end());
    return testing::runBinary(all);
  };

  const testing::ProcessResult text = run("--queue", spool);
  EXPECT_EQ(text.exitStatus, 1) << "something is held back";
  EXPECT_EQ(text.err, "");
  std::istringstream lines(text.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // A heading, four messages and the summary.
  ASSERT_EQ(got.size(), 6u) << text.out;
  EXPECT_EQ(
      got[0].rfind("Queue of " + in.path() + " for " + out.path() + ", delay 0 minutes, at ", 0),
      0u);
  // Oldest first, the same age in the order listed.
  const std::string lonely = got[1];
  // ready and Q8 were given the same age, so the directory's listing order decides which comes
  // first. Either order is accepted.
  const std::string ready = got[2].starts_with("ready.hdr ") ? got[2] : got[3];
  const std::string queuePair = got[2].starts_with("ready.hdr ") ? got[3] : got[2];
  const std::string young = got[4];
  // The 4 bytes are "data" from d8.smd. The header, "control", would have given 7.
  EXPECT_TRUE(queuePair.starts_with("Q8.smd  body 4 bytes  age 2m")) << queuePair;
  // (Ages are read a second or so after they were set.)
  EXPECT_TRUE(ready.starts_with("ready.hdr  body 13 bytes  age 2m") &&
              ready.ends_with("  old enough now  move"))
      << ready;
  EXPECT_TRUE(lonely.starts_with("lonely.hdr  no body  age 3m 1") &&
              lonely.ends_with("  old enough now  wait: body missing (Cannot read " +
                               (in / "lonely.eml") + ": No such file or directory)"))
      << lonely;
  EXPECT_TRUE(young.starts_with("young.hdr  body 13 bytes  age 1") &&
              young.find("s  old enough in ") != std::string::npos &&
              young.ends_with("s  wait: too young"))
      << young;
  // Two messages to move and about 2 seconds to drain come to one second for each message. Held
  // back counts lonely alone, while young is counted apart as too young.
  EXPECT_TRUE(got[5].starts_with("Queued: 4, old enough: 3, to move now: 2, held back: 1 (body "
                                 "missing: 1), too young: 1, oldest: 3m 1") &&
              got[5].find(", bodies without a header: 2 (oldest: 5m 3") != std::string::npos &&
              got[5].ends_with(", drains in about 2s at the mover's pace"))
      << got[5];

  const testing::ProcessResult json = run("--queue=json", spool);
  EXPECT_EQ(json.exitStatus, 1);
  // The skip returns from the test, so everything below runs only where python3 is found.
  if (std::system("python3 -c '' 2>/dev/null") != 0) {
    GTEST_SKIP() << "no python3 to parse the JSON with";
  }
  TempDir scratch;
  { std::ofstream(scratch / "report.json") << json.out; }
  // Parsed by another program, and every field checked.
  const std::string check = R"(
import json, sys
d = json.load(open(sys.argv[1]))
assert d["input"] == sys.argv[2] and d["output"] == sys.argv[3] and d["delayMinutes"] == 0, d
m = {x["header"]: x for x in d["messages"]}
assert set(m) == {"ready.hdr", "lonely.hdr", "young.hdr", "Q8.smd"}, m
ages = [x["ageSeconds"] for x in d["messages"]]
assert ages == sorted(ages, reverse=True), ages
assert m["ready.hdr"] == {"header": "ready.hdr", "bodyBytes": 13, "ageSeconds": m["ready.hdr"]["ageSeconds"],
    "oldEnoughInSeconds": 0, "action": "move", "reason": None, "detail": None}, m
assert 119 <= m["ready.hdr"]["ageSeconds"] <= 130, m
assert m["lonely.hdr"]["bodyBytes"] is None and m["lonely.hdr"]["action"] == "wait", m
assert m["lonely.hdr"]["reason"] == "body-missing" and "lonely.eml" in m["lonely.hdr"]["detail"], m
assert m["young.hdr"]["reason"] == "too-young" and 40 <= m["young.hdr"]["oldEnoughInSeconds"] <= 50, m
s = d["summary"]
assert s["queued"] == 4 and s["oldEnough"] == 3 and s["toMove"] == 2 and s["heldBack"] == 1, s
assert s["heldBackByReason"] == {"body-missing": 1} and s["tooYoung"] == 1, s
assert s["drainSeconds"] == 2 and 189 <= s["oldestAgeSeconds"] <= 200, s
assert s["bodiesWithoutHeader"] == 2 and 329 <= s["oldestBodyWithoutHeaderAgeSeconds"] <= 340, s
)";
  { std::ofstream(scratch / "check.py") << check; }
  // A failed assert makes python3 exit with a status other than 0, which std::system() passes on.
  // The JSON is then printed with the failure.
  EXPECT_EQ(std::system(("python3 " + (scratch / "check.py") + " " + (scratch / "report.json") +
                         " '" + in.path() + "' '" + out.path() + "'")
                            .c_str()),
            0)
      << json.out;

  // Nothing held back, and no report at all.
  std::filesystem::remove(in / "lonely.hdr");
  // With these two gone, the one body left besides those of ready and young is d8.smd, and Q8.smd
  // claims it.
  std::filesystem::remove(in / "late.eml");
  std::filesystem::remove(in / "d7.smd");
  EXPECT_EQ(run("--queue", spool).out.find("without a header"), std::string::npos)
      << "said only where there are some";
  // young.hdr may still be waiting for its age, but that does not count as held back, so the
  // status is 0.
  EXPECT_EQ(run("--queue", spool).exitStatus, 0);
  const testing::ProcessResult missing =
      run("--queue", {"i=" + (in / "missing"), "o=" + out.path()});
  // Status 2 means that there is no report, as against 1 for a report with something held back.
  // Standard output stays empty, so a reader of it never gets half a report.
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "Cannot list input directory " + (in / "missing") + ": No such file or directory");
  const testing::ProcessResult bad = run("--queue=xml", spool);
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_EQ(bad.err, "Unrecognized Parameter: --queue=xml");
  EXPECT_EQ(listDirectory(out.path()), std::vector<std::string>{}) << "a report moves nothing";
}

// Every name in the text report reads back to itself: a control character
// and the escape that would stand for it print apart.
TEST_F(QueueReportTest, NamesThatLookAlikeEscapedPrintApart) {
  // This stem is two characters, the second a control character. The next one is five: a, a
  // backslash, x, 0 and 1.
  addPair("a\x01");
  addPair("a\\x01");
  const testing::ProcessResult text =
      testing::runBinary({"--queue", "i=" + in.path(), "o=" + out.path(), "d=0"});
  // The control character prints as a backslash and x01, and a real backslash is doubled, so the
  // two names stay different. The leading newline ties each match to the start of a line.
  EXPECT_NE(text.out.find("\na\\x01.hdr  body"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\na\\\\x01.hdr  body"), std::string::npos) << text.out;
}

// Run again and again beside a running mover, the report takes nothing
// from it: every message moves at the mover's pace, without a warning.
TEST_F(QueueReportTest, ARunningMoverIsNotDisturbed) {
  for (int i = 0; i < 5; ++i) addPair("m" + std::to_string(i));
  testing::Process mover({"i=" + in.path(), "o=" + out.path(), "d=0"});
  int reports = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool done = false;
  // The deadline ends the loop even if the mover stalls, so the checks below fail instead of the
  // test hanging. Ten files are both halves of five messages.
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::ostringstream ignored;
    reportQueue(options, ReportFormat::json, ignored);
    ++reports;
    done = listDirectory(out.path()).size() == 10;
  }
  // The files can be in place before the mover has written its status line, so the line is waited
  // for before the kill, which would otherwise cut it off.
  EXPECT_TRUE(mover.waitForOutput("Queue: 5 Processed: 5\n", std::chrono::seconds(30)));
  mover.sendSignal(SIGKILL);
  const testing::ProcessResult result = mover.finish(std::chrono::seconds(10));
  // Warnings go to standard error, so a move upset by a report would show here.
  EXPECT_EQ(result.err, "") << "after " << reports << " reports";
  EXPECT_EQ(listDirectory(out.path()).size(), 10u);
  testing::reportFigure("queue report: " + std::to_string(reports) +
                        " reports beside a mover moving 5 messages, 0 warnings");
}

}  // namespace
}  // namespace spoolpacer
