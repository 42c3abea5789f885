/*
 * Checks the millisecond clock, its conversions between the 1970 and file time epochs, and the
 * Stopwatch and CountdownTimer that measure with it. The fixture puts a hand-driven file time in
 * place of the system's, so tests can step time exactly, set it back and count the reads. Times
 * are unsigned, and several checks pin down the values that come out when a subtraction wraps. One
 * test reads the real clock instead.
 */
#include "timing/stopwatch.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "platform/test_overrides.h"
#include "timing/clock.h"

namespace spoolpacer {
namespace {

// File time at the start of 1970, counted from 1601 in units of 100 nanoseconds. There are 10000
// such units in a millisecond, hence the factor in setNow and advance.
constexpr std::uint64_t kUnixEpochFileTime = 116'444'736'000'000'000ULL;

// Drives the platform clock by hand, in milliseconds since 1970, and counts
// how often it is read.
class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captures this, so TearDown must remove the hook before the fixture goes away.
    platform::overrideSystemFileTime([this] {
      ++reads;
      return fileTime;
    });
    setNow(1'000'000);
  }
  void TearDown() override { platform::overrideSystemFileTime({}); }
  void setNow(std::uint64_t millis) { fileTime = kUnixEpochFileTime + millis * 10'000; }
  void advance(std::uint64_t millis) { fileTime += millis * 10'000; }

  std::uint64_t fileTime = 0;
  int reads = 0;
};

using ClockTest = FakeClockTest;

// A part of a millisecond is dropped, not rounded: 9999 units past the epoch still give 0, and
// 10000 give 1.
TEST_F(ClockTest, NowMillisTruncatesFileTimeToWholeMilliseconds) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {116'444'736'000'000'000ULL, 0},
      {116'444'736'000'009'999ULL, 0},
      {116'444'736'000'010'000ULL, 1},
      {116'444'736'000'000'000ULL + 17'650'000'000'000'000ULL, 1'765'000'000'000ULL},
  };
  for (const auto& [file, millis] : cases) {
    fileTime = file;
    EXPECT_EQ(nowMillis(), millis) << file;
  }
}

TEST(ClockEpochTest, ConversionsRoundTripOverTheWholeRange) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The largest values overflow when the offset is added, but unsigned arithmetic wraps, so
  // subtracting the offset brings back the same number.
  for (std::uint64_t x : {std::uint64_t{0}, std::uint64_t{1}, kEpochOffsetMillis, kMax - 1, kMax}) {
    EXPECT_EQ(fromFileTimeEpoch(toFileTimeEpoch(x)), x) << x;
    EXPECT_EQ(toFileTimeEpoch(fromFileTimeEpoch(x)), x) << x;
  }
  EXPECT_EQ(toFileTimeEpoch(0), 11'644'473'600'000ULL);
  // The offset is the 134774 days from 1601 to 1970, at 86400000 milliseconds each.
  EXPECT_EQ(kEpochOffsetMillis, 134'774ULL * 86'400'000ULL);
  EXPECT_EQ(fromFileTimeEpoch(0), kMax - kEpochOffsetMillis + 1) << "wraps, unchecked";
}

TEST(ClockRealTest, AgreesWithTheSystemTime) {
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  const auto now = static_cast<std::int64_t>(nowMillis() / 1000);
  const auto after = static_cast<std::int64_t>(std::time(nullptr));
  // One second of slack on both sides, because the two clocks need not change seconds at the same
  // instant.
  EXPECT_GE(now, before - 1);
  EXPECT_LE(now, after + 1);
}

using StopwatchTest = FakeClockTest;

TEST_F(StopwatchTest, MeasuresUntilStoppedAndRestartsFromZero) {
  Stopwatch watch;
  EXPECT_TRUE(watch.isRunning());
  EXPECT_EQ(watch.getStartTime(), 1'000'000u);
  EXPECT_EQ(watch.getStopTime(), watch.getStartTime());
  advance(1500);
  EXPECT_EQ(watch.elapsed(), 1500u);
  EXPECT_DOUBLE_EQ(watch.elapsedSeconds(), 1.5);
  EXPECT_EQ(watch.getStopTime(), watch.getStartTime()) << "until the first stop";

  watch.stop();
  advance(700);
  EXPECT_FALSE(watch.isRunning());
  EXPECT_EQ(watch.elapsed(), 1500u) << "frozen after stop";
  watch.stop();
  // stop() on a stopped watch moves the stop time to now, so the 700 ms after the first stop are
  // added: 1500 + 700 = 2200.
  EXPECT_EQ(watch.elapsed(), 2200u) << "a second stop extends to the present";

  watch.restart();
  EXPECT_TRUE(watch.isRunning());
  EXPECT_EQ(watch.elapsed(), 0u) << "a restart discards the earlier measurement";
  advance(5);
  EXPECT_EQ(watch.elapsed(), 5u);

  watch.reset();
  advance(1000);
  EXPECT_FALSE(watch.isRunning());
  EXPECT_EQ(watch.elapsed(), 0u);
  EXPECT_EQ(watch.getStopTime(), watch.getStartTime());
}

TEST_F(StopwatchTest, GivenStartTimes) {
  Stopwatch watch(999'000);
  EXPECT_EQ(watch.elapsed(), 1000u);
  watch.restart(400'000);
  EXPECT_EQ(watch.getStartTime(), 400'000u);
  EXPECT_EQ(watch.getStopTime(), 400'000u);
  EXPECT_EQ(watch.elapsed(), 600'000u);
}

TEST_F(StopwatchTest, ClockSetBackWrapsInsteadOfClamping) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  Stopwatch watch;
  CountdownTimer countdown(60'000);
  setNow(1'000'000 - 3);
  // Three milliseconds before the start is -3, which wraps to the maximum less 2. The countdown
  // sees the same huge elapsed time, far beyond its 60000, and so counts as expired.
  EXPECT_EQ(watch.elapsed(), kMax - 2);
  EXPECT_TRUE(countdown.expired());
  EXPECT_EQ(countdown.remaining(), 0u);

  setNow(1'000'000);
  Stopwatch future(1'000'001);
  EXPECT_EQ(future.elapsed(), kMax);
  // The top bit set still converts over the whole range.
  EXPECT_DOUBLE_EQ(future.elapsedSeconds(), 18'446'744'073'709'551.615);
}

TEST_F(StopwatchTest, OneClockReadPerQuery) {
  Stopwatch watch;
  CountdownTimer countdown(10);
  // The constructors have read the clock already, so counting starts here. With one read per
  // query, the answer rests on a single moment and cannot mix two times.
  reads = 0;
  watch.elapsed();
  watch.elapsedSeconds();
  countdown.remaining();
  countdown.expired();
  countdown.elapsed();
  EXPECT_EQ(reads, 5);
  watch.stop();
  reads = 0;
  watch.elapsed();
  EXPECT_EQ(reads, 0) << "a stopped watch does not read the clock";
}

using CountdownTimerTest = FakeClockTest;

TEST_F(CountdownTimerTest, ExpiresTheMomentTheDurationHasElapsed) {
  CountdownTimer countdown(1000);
  EXPECT_EQ(countdown.getDuration(), 1000u);
  advance(999);
  EXPECT_FALSE(countdown.expired());
  EXPECT_EQ(countdown.remaining(), 1u);
  advance(1);
  EXPECT_TRUE(countdown.expired());
  EXPECT_EQ(countdown.remaining(), 0u);
  EXPECT_EQ(countdown.elapsed(), 1000u);

  countdown.setDuration(5000);
  EXPECT_FALSE(countdown.expired()) << "a new duration applies to the time already elapsed";
  // The 1000 ms already elapsed still count, so 5000 leaves 4000.
  EXPECT_EQ(countdown.remaining(), 4000u);
  countdown.setDuration(400);
  EXPECT_TRUE(countdown.expired()) << "shorter than the time elapsed: expired without restart";

  countdown.restart();
  EXPECT_EQ(countdown.remaining(), 400u);
  EXPECT_EQ(countdown.getDuration(), 400u);

  CountdownTimer zero(0);
  // Expiry needs elapsed time equal to the duration, not beyond it, so a duration of zero has
  // expired at once.
  EXPECT_TRUE(zero.expired());
  EXPECT_EQ(zero.remaining(), 0u);
}

}  // namespace
}  // namespace spoolpacer
