// Ten thousand messages through repeated scan and process cycles of the
// library, with the pauses replaced: every byte checked, memory steady.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <filesystem>

#include "app/options.h"
#include "platform/test_overrides.h"
#include "spool/spool_mover.h"
#include "test_support.h"

namespace spoolpacer {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A memory-backed filesystem keeps ten thousand fsyncs from dominating.
std::string scratchBase() {
  return fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
}

TEST(SoakTest, TenThousandMessagesThroughRepeatedCycles) {
  constexpr int kCycles = 10;
  constexpr int kPerCycle = 1000;
  constexpr int kResident = 300;  // young pairs every scan sees and leaves
  testing::TempDir in(scratchBase());
  testing::TempDir out(scratchBase());
  long pauses = 0;
  platform::overrideSleepMillis([&pauses](std::int32_t) { ++pauses; });

  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> size(0, 32 << 10);
  auto content = [&rng](const std::string& prefix, int n) {
    std::string text = prefix;
    for (int i = 0; i < n; ++i) text.push_back(static_cast<char>(rng()));
    return text;
  };
  for (int i = 0; i < kResident; ++i) {
    writeFile(in / ("young" + std::to_string(i) + ".eml"), "b");
    writeFile(in / ("young" + std::to_string(i) + ".hdr"), "h");
  }

  Options options;
  options.inputDirectory = in.path();
  options.outputDirectory = out.path();
  options.delay = 0;
  SpoolMover mover(options);

  long moved = 0;
  long bytesChecked = 0;
  long firstResident = 0;
  long maxResident = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    struct Sent {
      std::string header, body, expectedHeader, bodyText;
    };
    std::vector<Sent> batch;
    for (int i = 0; i < kPerCycle; ++i) {
      const std::string id = std::to_string(cycle) + "-" + std::to_string(i);
      Sent s;
      s.bodyText = content("", size(rng));
      const std::string tail = content("X: ", 40);
      if (i % 3 == 0) {
        s.header = "q" + id + ".smd";
        s.body = "d" + id + ".smd";
        s.expectedHeader = "decludeWt: " + tail;
        writeFile(in / s.header, s.expectedHeader);
      } else {
        s.header = id + ".hdr";
        s.body = id + ".eml";
        s.expectedHeader = "A: 1\r\n" + tail;
        writeFile(in / s.header, "A: 1\r\ndecludeWt: " + id + "\r\n" + tail);
      }
      writeFile(in / s.body, s.bodyText);
      testing::setAge(in / s.header, 120);
      testing::setAge(in / s.body, 120);
      batch.push_back(s);
    }

    testing::CapturedStream status(std::cout);
    mover.scan();
    mover.processQueue();
    ASSERT_EQ(status.text(), "Queue: " + std::to_string(kPerCycle + kResident) +
                                 " Processed: " + std::to_string(kPerCycle) + "\n");
    for (const Sent& s : batch) {
      ASSERT_EQ(readFile(out / s.header), s.expectedHeader) << s.header;
      ASSERT_EQ(readFile(out / s.body), s.bodyText) << s.body;
      bytesChecked += static_cast<long>(s.expectedHeader.size() + s.bodyText.size());
      // The program downstream takes them away.
      fs::remove(out / s.header);
      fs::remove(out / s.body);
    }
    moved += kPerCycle;
    ASSERT_EQ(testing::listDirectory(in.path()).size(), 2u * kResident);

    const long resident = residentKilobytes();
    if (cycle == 0) firstResident = resident;
    maxResident = std::max(maxResident, resident);
  }
  platform::overrideSleepMillis({});

  EXPECT_EQ(pauses, moved) << "one pause after every move";
  // Nothing a cycle holds outlives it: the resident size after the first
  // cycle is what every later one returns to, give or take the allocator.
  // AddressSanitizer keeps freed memory in quarantine on purpose, so there
  // the leak checker at exit stands in for this.
  if (!kAddressSanitizer) {
    EXPECT_LT(maxResident - firstResident, 8 * 1024) << "kB";
  }
  testing::reportFigure("soak: " + std::to_string(moved) + " messages, " +
                        std::to_string(bytesChecked) + " bytes checked, resident " +
                        std::to_string(firstResident) + " kB after the first cycle, at most " +
                        std::to_string(maxResident) + " kB over " + std::to_string(kCycles) +
                        " cycles");
}

}  // namespace
}  // namespace spoolpacer
