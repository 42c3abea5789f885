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

#include <unistd.h>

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
        // Cut short by an earlier crash after it was published: still in
        // the keeping, recorded as published, and whole in the output.
        {"D.hdr", "D.eml", "decludeWt: 4\r\nFrom: d\r\n", "From: d\r\n", "d's body"},
        // Cut short after it was taken, before it was published.
        {"E.hdr", "E.eml", "decludeWt: 5\r\nFrom: e\r\n", "From: e\r\n", "e's body"},
        // Cut short while it was taken: the body kept, the header in the
        // input.
        {"qF.smd", "dF.smd", "f's control\r\n", "f's control\r\n", "f's data"},
    };
  }
  void TearDown() override { platform::overrideSleepMillis({}); }

  std::string keeping() const { return in / (".spoolpacer-keep-" + std::to_string(::geteuid())); }

  void makeSpool() {
    std::filesystem::remove_all(in.path());
    std::filesystem::remove_all(out.path());
    std::filesystem::create_directory(in.path());
    std::filesystem::create_directory(out.path());
    std::filesystem::create_directory(keeping());
    std::filesystem::permissions(keeping(), std::filesystem::perms::owner_all);
    const auto keep = [this](const std::string& id, const std::string& name,
                             const std::string& contents) {
      std::filesystem::create_directories(keeping() + "/" + id);
      writeFile(keeping() + "/" + id + "/" + name, contents);
      testing::setAge(keeping() + "/" + id + "/" + name, kOld);
    };
    for (const Message& m : messages) {
      if (m.headerName == "D.hdr") {
        keep("d", m.headerName, m.header);
        keep("d", m.bodyName, m.body);
        keep("d", "published", "");
        writeFile(out / m.headerName, m.published);
        writeFile(out / m.bodyName, m.body);
      } else if (m.headerName == "E.hdr") {
        keep("e", m.headerName, m.header);
        keep("e", m.bodyName, m.body);
      } else if (m.headerName == "qF.smd") {
        writeFile(in / m.headerName, m.header);
        testing::setAge(in / m.headerName, kOld);
        keep("f", m.bodyName, m.body);
        // Which header the body was taken with, as the take records it.
        writeFile(keeping() + "/f/" + testing::takingRecord(in / m.headerName), "");
      } else {
        writeFile(in / m.headerName, m.header);
        testing::setAge(in / m.headerName, kOld);
        writeFile(in / m.bodyName, m.body);
        testing::setAge(in / m.bodyName, kOld);
      }
    }
  }

  // The files of the mover's keeping named `name`, in any message's
  // directory there.
  std::vector<std::string> keptAs(const std::string& name) const {
    std::vector<std::string> found;
    if (!std::filesystem::exists(keeping())) return found;
    for (const auto& entry : std::filesystem::directory_iterator(keeping())) {
      if (entry.is_directory() && exists(entry.path() / name)) {
        found.push_back((entry.path() / name).string());
      }
    }
    return found;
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
    const auto holds = [](const std::string& path, const std::string& contents) {
      return exists(path) && readFile(path) == contents;
    };
    for (const Message& m : messages) {
      // Whole in the input where each file is under its name there, or in
      // the keeping, from where the next run publishes it or puts it back.
      const auto inInput = [&](const std::string& name, const std::string& contents) {
        if (holds(in / name, contents)) return true;
        for (const std::string& kept : keptAs(name)) {
          if (holds(kept, contents)) return true;
        }
        return false;
      };
      const bool wholeIn = inInput(m.headerName, m.header) && inInput(m.bodyName, m.body);
      const bool wholeOut =
          holds(out / m.headerName, m.published) && holds(out / m.bodyName, m.body);
      EXPECT_TRUE(wholeIn || wholeOut) << m.headerName << " lost " << when;
      if (!wholeIn && !wholeOut) ++lost;
      if (wholeIn && wholeOut) ++inBoth;
      std::vector<std::pair<std::string, std::string>> files = {{in / m.headerName, m.header},
                                                                {in / m.bodyName, m.body},
                                                                {out / m.headerName, m.published},
                                                                {out / m.bodyName, m.body}};
      for (const std::string& kept : keptAs(m.headerName)) files.emplace_back(kept, m.header);
      for (const std::string& kept : keptAs(m.bodyName)) files.emplace_back(kept, m.body);
      for (const auto& [path, contents] : files) {
        if (exists(path)) {
          EXPECT_TRUE(readFile(path) == contents) << path << " partial " << when;
        }
      }
    }
    return inBoth;
  }

  void checkAllDeliveredOnce(const std::string& when) {
    std::vector<std::string> left;
    for (const std::string& name : listDirectory(in.path())) {
      if (!name.starts_with(".spoolpacer-keep-")) left.push_back(name);
    }
    EXPECT_TRUE(left.empty()) << when;
    // Of the mover's own, only its lock stays (and the empty directory the
    // next message would be taken into).
    EXPECT_EQ(testing::listDirectory(in.path()), std::vector<std::string>{}) << when;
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
                        " states with a message whole both in the output and in the input or the "
                        "mover's keeping");
}

}  // namespace
}  // namespace spoolpacer
