// Kills the real binary with SIGKILL at seeded random moments, many of them
// inside a move, restarts it, and checks that every message ends up whole in
// the output directory: none lost, none partial under its final name.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "test_process.h"
#include "test_support.h"

namespace spoolpacer {
namespace {

using namespace std::chrono_literals;
using testing::exists;
using testing::listDirectory;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr int kPairs = 40;
constexpr int kKillPoints = 30;  // per seed; fewer than kPairs, so the spool never runs dry

struct Expected {
  std::string headerName;
  std::string bodyName;
  std::string header;  // as it must arrive
  std::string body;
};

std::string randomBytes(std::mt19937_64& rng, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

class CrashTest : public ::testing::TestWithParam<unsigned> {
 protected:
  // Writes the spool: every fourth pair a queue-control pair, bodies from
  // empty to 6 MB of random bytes, all old enough to move at once.
  std::vector<Expected> makeSpool(std::mt19937_64& rng) {
    std::vector<Expected> messages;
    std::uniform_int_distribution<std::size_t> size(0, 6 << 20);
    for (int i = 0; i < kPairs; ++i) {
      Expected m;
      const std::string id = std::to_string(i);
      m.body = randomBytes(rng, i % 8 == 0 ? 0 : size(rng));
      const std::string extra = randomBytes(rng, 64);
      if (i % 4 == 3) {
        m.headerName = "q" + id + ".smd";
        m.bodyName = "d" + id + ".smd";
        m.header = "decludeWt: stays\r\n" + extra;
        writeFile(in / m.headerName, m.header);
      } else {
        m.headerName = "m" + id + ".hdr";
        m.bodyName = "m" + id + ".eml";
        m.header = "From: a\r\nTo: b\r\n" + extra;
        writeFile(in / m.headerName, "From: a\r\ndecludeWt: 42\r\nTo: b\r\n" + extra);
      }
      writeFile(in / m.bodyName, m.body);
      testing::setAge(in / m.headerName, 120);
      testing::setAge(in / m.bodyName, 120);
      messages.push_back(m);
    }
    return messages;
  }

  void waitForTemporary(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& name : listDirectory(out.path())) {
        if (name.front() == '.') return;
      }
    }
  }

  std::vector<std::string> args() { return {"i=" + in.path(), "o=" + out.path(), "d=0"}; }

  // What a kill can leave in the middle of a move: a temporary, a message
  // published but still whole in the input directory, or a header-role file
  // whose body is already deleted.
  struct Traces {
    bool temporaryOrDoubled = false;
    int orphanHeaders = 0;
  };
  Traces traces(const std::vector<Expected>& messages) {
    Traces t;
    for (const std::string& name : listDirectory(out.path())) {
      if (name.front() == '.') t.temporaryOrDoubled = true;
    }
    for (const Expected& m : messages) {
      const bool inInput = exists(in / m.bodyName);
      if (inInput && exists(out / m.bodyName)) t.temporaryOrDoubled = true;
      if (!inInput && exists(in / m.headerName)) ++t.orphanHeaders;
    }
    return t;
  }

  TempDir in;
  TempDir out;
};

TEST_P(CrashTest, EveryMessageSurvivesKills) {
  std::mt19937_64 rng(GetParam());
  const std::vector<Expected> messages = makeSpool(rng);
  // Half the kills fall at a random moment of the run's first 60 ms: start-up,
  // scan, the first move (there is no pause before it) or the pause after it.
  // The other half wait for the move's first temporary to appear and fall
  // within the next 30 ms: inside the writes, syncs, renames and deletions.
  std::uniform_int_distribution<int> fromStartMicros(0, 60'000);
  std::uniform_int_distribution<int> intoMoveMicros(0, 30'000);

  int cutMoves = 0;
  int orphansBefore = 0;
  for (int kill = 0; kill < kKillPoints; ++kill) {
    testing::Process process(args());
    if (kill % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(fromStartMicros(rng)));
    } else {
      waitForTemporary(2s);
      std::this_thread::sleep_for(std::chrono::microseconds(intoMoveMicros(rng)));
    }
    process.sendSignal(SIGKILL);
    const testing::ProcessResult result = process.finish(20s);
    ASSERT_EQ(result.signal, SIGKILL) << "the run ended on its own: " << result.err;
    // Under a final name there is only ever a whole file. (The bytes are
    // compared at the end; the sizes here catch a file cut short.)
    for (const Expected& m : messages) {
      for (const auto& [name, bytes] :
           {std::pair{m.headerName, &m.header}, {m.bodyName, &m.body}}) {
        if (exists(out / name)) {
          ASSERT_EQ(std::filesystem::file_size(out / name), bytes->size())
              << name << " is partial after kill " << kill;
        }
      }
    }
    // An orphan header stays for good, so only a new one marks this kill.
    const Traces after = traces(messages);
    if (after.temporaryOrDoubled || after.orphanHeaders > orphansBefore) ++cutMoves;
    orphansBefore = after.orphanHeaders;
  }

  // Restart without kills until a cycle finds nothing left to move.
  for (int run = 0; run < 5; ++run) {
    const testing::ProcessResult result = testing::runOneCycle(args());
    if (result.out.find("none eligible") != std::string::npos) break;
    if (result.out.find("Processed: 0") != std::string::npos) break;
  }

  int orphanHeaders = 0;
  int lost = 0;
  for (const Expected& m : messages) {
    const bool whole = exists(out / m.headerName) && exists(out / m.bodyName) &&
                       readFile(out / m.headerName) == m.header &&
                       readFile(out / m.bodyName) == m.body;
    if (!whole) ++lost;
    EXPECT_TRUE(whole) << m.headerName << " is not whole in the output directory";
    EXPECT_FALSE(exists(in / m.bodyName)) << m.bodyName << " never left the input directory";
    // A header left by a kill between the two removals is recognised and
    // removed by a later run.
    EXPECT_FALSE(exists(in / m.headerName)) << m.headerName << " never left the input directory";
    if (exists(in / m.headerName)) ++orphanHeaders;
  }
  // The keepings show only where they hold more than their locks.
  int temporaries = 0;
  for (const std::string& name : listDirectory(out.path())) temporaries += name.front() == '.';
  EXPECT_EQ(temporaries, 0) << "the temporaries of killed runs are swept by later ones";
  EXPECT_EQ(listDirectory(in.path()), std::vector<std::string>{})
      << "nothing is left in the input or its keeping";

  testing::reportFigure("crash seed " + std::to_string(GetParam()) + ": " +
                        std::to_string(kKillPoints) + " kill points, " + std::to_string(cutMoves) +
                        " cut a move short, " + std::to_string(kPairs) + " messages, " +
                        std::to_string(lost) + " lost, " + std::to_string(orphanHeaders) +
                        " header-role files left in input after their message was published, " +
                        std::to_string(temporaries) + " leftover temporaries");
}

INSTANTIATE_TEST_SUITE_P(Seeds, CrashTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace spoolpacer
