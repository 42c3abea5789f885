// Cuts the power after every operation of a cycle in turn, rolls the disk
// back to what a crash of the machine would keep, and checks that no message
// is lost or left partial, and that the next run delivers everything once.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <filesystem>

#include "app/options.h"
#include "platform/test_overrides.h"
#include "power_loss_file_system.h"
#include "spool/spool_mover.h"
#include "test_support.h"

namespace spoolpacer {
namespace {

using testing::exists;
using testing::listDirectory;
using testing::PowerCut;
using testing::PowerLossFileSystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr long kOld = 2 * 60 * 60;

struct Message {
  std::string headerName;
  std::string bodyName;
  std::string header;     // in the input
  std::string published;  // the header as it must arrive
  std::string body;
};

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

class PowerLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::overrideSleepMillis([](std::int32_t) {});
    messages = {
        {"A.hdr", "A.eml", "From: a\r\ndecludeWt: 1\r\nTo: b\r\n", "From: a\r\nTo: b\r\n",
         randomBytes(200 << 10, 1)},
        {"B.hdr", "B.eml", "From: b\r\n", "From: b\r\n", "a short body\r\n"},
        {"qC.smd", "dC.smd", "decludeWt: kept\r\n", "decludeWt: kept\r\n",
         randomBytes(70 << 10, 2)},
        // Cut short by an earlier crash while its sources were removed: its
        // header is left in the input under the name the mover gave it
        // then, the message is whole in the output.
        {"D.hdr", "D.eml", "decludeWt: 4\r\nFrom: d\r\n", "From: d\r\n", "d's body"},
        // Cut short before its header left: the body is under its retiring
        // name, the header under its own, the message whole in the output.
        {"E.hdr", "E.eml", "decludeWt: 5\r\nFrom: e\r\n", "From: e\r\n", "e's body"},
    };
  }
  void TearDown() override { platform::overrideSleepMillis({}); }

  void makeSpool() {
    std::filesystem::remove_all(in.path());
    std::filesystem::remove_all(out.path());
    std::filesystem::create_directory(in.path());
    std::filesystem::create_directory(out.path());
    for (const Message& m : messages) {
      if (m.headerName == "D.hdr") {
        const std::string retiring = retiringNameFor(in / m.headerName);
        writeFile(retiring, m.header);
        testing::setAge(retiring, kOld);
        writeFile(out / m.headerName, m.published);
        writeFile(out / m.bodyName, m.body);
      } else if (m.headerName == "E.hdr") {
        writeFile(in / m.headerName, m.header);
        testing::setAge(in / m.headerName, kOld);
        const std::string retiring = retiringNameFor(in / m.bodyName);
        writeFile(retiring, m.body);
        testing::setAge(retiring, kOld);
        writeFile(out / m.headerName, m.published);
        writeFile(out / m.bodyName, m.body);
      } else {
        writeFile(in / m.headerName, m.header);
        testing::setAge(in / m.headerName, kOld);
        writeFile(in / m.bodyName, m.body);
        testing::setAge(in / m.bodyName, kOld);
      }
    }
  }

  void runCycle() {
    Options options;
    options.inputDirectory = in.path();
    options.outputDirectory = out.path();
    options.delay = 0;
    SpoolMover mover(options);
    testing::CapturedStream status(std::cout);
    testing::CapturedStream warnings(std::cerr);
    mover.scan();
    mover.processQueue();
    EXPECT_EQ(warnings.text(), "");
  }

  // Every message whole in the input, the output or both; every file under
  // a final name exactly what belongs there. Returns how many messages are
  // in both.
  int checkNothingLost(const std::string& when) {
    int inBoth = 0;
    for (const Message& m : messages) {
      const auto holds = [](const std::string& path, const std::string& contents) {
        return exists(path) && readFile(path) == contents;
      };
      const bool wholeIn = holds(in / m.headerName, m.header) && holds(in / m.bodyName, m.body);
      const bool wholeOut =
          holds(out / m.headerName, m.published) && holds(out / m.bodyName, m.body);
      EXPECT_TRUE(wholeIn || wholeOut) << m.headerName << " lost " << when;
      if (!wholeIn && !wholeOut) ++lost;
      if (wholeIn && wholeOut) ++inBoth;
      for (const auto& [path, contents] :
           {std::pair{in / m.headerName, m.header}, std::pair{in / m.bodyName, m.body},
            std::pair{out / m.headerName, m.published}, std::pair{out / m.bodyName, m.body}}) {
        if (exists(path)) {
          EXPECT_TRUE(readFile(path) == contents) << path << " partial " << when;
        }
      }
    }
    return inBoth;
  }

  void checkAllDeliveredOnce(const std::string& when) {
    EXPECT_TRUE(listDirectory(in.path()).empty()) << when;
    std::vector<std::string> expected;
    for (const Message& m : messages) {
      expected.push_back(m.headerName);
      expected.push_back(m.bodyName);
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> published;
    for (const std::string& name : listDirectory(out.path())) {
      if (!name.starts_with(".spoolpacer-")) published.push_back(name);
    }
    EXPECT_EQ(published, expected) << when;
    checkNothingLost(when);
  }

  TempDir in;
  TempDir out;
  std::vector<Message> messages;
  int lost = 0;
};

// The same layer where no body can be linked: input and output as two file
// systems, every body copied.
class CopyingPowerLossFileSystem : public PowerLossFileSystem {
 public:
  using PowerLossFileSystem::PowerLossFileSystem;
  std::error_code link(FileHandle, const std::string&, const std::string&) override {
    return std::make_error_code(std::errc::cross_device_link);
  }
};

class EveryCutPoint : public PowerLossTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(BodiesLinkedOrCopied, EveryCutPoint, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "copied" : "linked";
                         });

TEST_P(EveryCutPoint, KeepsEveryMessageWhole) {
  const bool copied = GetParam();
  // Bit 0: the input directory keeps its unsynced changes; bit 1: the output.
  static const char* const kOutcomes[] = {
      "both directories as last synced", "input as now, output as last synced",
      "input as last synced, output as now", "both directories as now"};
  int cutPoints = 0;
  int outcomes = 0;
  int republished = 0;
  for (int cut = 0;; ++cut) {
    bool cycleEnded = false;
    for (unsigned kept = 0; kept < 4; ++kept) {
      makeSpool();
      std::unique_ptr<PowerLossFileSystem> cutting =
          copied ? std::make_unique<CopyingPowerLossFileSystem>(
                       std::vector<std::string>{in.path(), out.path()})
                 : std::make_unique<PowerLossFileSystem>(
                       std::vector<std::string>{in.path(), out.path()});
      PowerLossFileSystem& files = *cutting;
      files.cutAfter(cut);
      try {
        runCycle();
        // The cycle ran to its end before the cut came: every point is tried.
        checkAllDeliveredOnce("after an uncut cycle");
        cycleEnded = true;
        break;
      } catch (const PowerCut&) {
      }
      ++outcomes;
      const std::string when =
          "after a power cut after operation " + std::to_string(cut) + ", " + kOutcomes[kept];
      files.rollBack(kOld, kept);
      if (checkNothingLost(when) > 0) ++republished;
      runCycle();
      checkAllDeliveredOnce(when + ", and the next run");
    }
    if (cycleEnded) break;
    ++cutPoints;
  }
  EXPECT_GE(cutPoints, 40) << "a cycle of four messages has at least this many operations";
  testing::reportFigure(std::string("power loss, bodies ") + (copied ? "copied" : "linked") + ": " +
                        std::to_string(cutPoints) + " cut points, " + std::to_string(outcomes) +
                        " disk states after a cut, " + std::to_string(lost) + " messages lost, " +
                        std::to_string(republished) +
                        " states with a message in both directories (published again by the next "
                        "run)");
}

}  // namespace
}  // namespace spoolpacer
