/*
 * Replaces the platform's sleep with a recorder, so PollTimer's growing intervals can be checked
 * without waiting. The fixture's waits() collects the values wait() returns and compares them with
 * those recorded. The tests cover growth and capping, restarts, and refused bounds.
 */
#include "timing/poll_timer.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/test_overrides.h"

namespace spoolpacer {
namespace {

class PollTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::overrideSleepMillis([this](std::int32_t millis) { slept.push_back(millis); });
  }
  // The recorder holds a pointer to this fixture, so it must be taken out before the fixture is
  // destroyed.
  void TearDown() override { platform::overrideSleepMillis({}); }

  // Calls wait() `count` times; checks that each sleep matched its result.
  std::vector<std::int32_t> waits(PollTimer& timer, int count) {
    std::vector<std::int32_t> results;
    slept.clear();
    for (int i = 0; i < count; ++i) results.push_back(timer.wait());
    EXPECT_EQ(slept, results) << "each wait sleeps exactly the interval it returns";
    return results;
  }

  std::vector<std::int32_t> slept;
};

using Sequence = std::vector<std::int32_t>;

// With 100 and 1000 the step after 800 would be 500 + 800 = 1300, so it is capped at 1000. With 5
// and 3 the minimum wins and each wait is 5.
TEST_F(PollTimerTest, IntervalsGrowAsFibonacciMultiplesUpToTheMaximum) {
  struct Case {
    std::int32_t minimum, maximum;
    Sequence expected;
  };
  const Case cases[] = {
      {100, 1000, {100, 200, 300, 500, 800, 1000, 1000, 1000}},
      {100, 800, {100, 200, 300, 500, 800, 800}},
      {1, 1, {1, 1, 1}},
      {5, 3, {5, 5, 5}},
      {7, 8, {7, 8, 8}},
  };
  for (const Case& c : cases) {
    PollTimer timer(c.minimum, c.maximum);
    EXPECT_EQ(waits(timer, static_cast<int>(c.expected.size())), c.expected)
        << c.minimum << ", " << c.maximum;
  }
}

TEST_F(PollTimerTest, WidestRangeRunsThroughFortyFiveFibonacciNumbers) {
  PollTimer timer(1, 2'000'000'000);
  Sequence expected;
  // Each step moves a to the old b: (1, 2) becomes (2, 3), then (3, 5). The type is 64 bits
  // because the value that ends the loop, 2971215073, does not fit in an int32_t.
  for (std::int64_t a = 1, b = 2; a <= 2'000'000'000; b += a, a = b - a) {
    expected.push_back(static_cast<std::int32_t>(a));
  }
  ASSERT_EQ(expected.size(), 45u);
  ASSERT_EQ(expected.back(), 1'836'311'903);
  expected.push_back(2'000'000'000);
  expected.push_back(2'000'000'000);
  EXPECT_EQ(waits(timer, 47), expected);
}

TEST_F(PollTimerTest, ResetAndSettersRestartTheGrowth) {
  PollTimer timer(100, 1000);
  waits(timer, 7);
  timer.reset();
  EXPECT_EQ(waits(timer, 3), (Sequence{100, 200, 300}));
  EXPECT_EQ(timer.setMaximum(1000), 1000) << "the same value still restarts";
  EXPECT_EQ(waits(timer, 2), (Sequence{100, 200}));
  EXPECT_EQ(timer.setMinimum(2000), 2000);
  EXPECT_EQ(waits(timer, 2), (Sequence{2000, 2000})) << "the maximum was raised to 2000";

  PollTimer lowered(100, 1000);
  EXPECT_EQ(lowered.setMaximum(50), 100) << "the maximum never goes below the minimum";
  EXPECT_EQ(waits(lowered, 2), (Sequence{100, 100}));
}

TEST_F(PollTimerTest, BadBoundsThrowAndChangeNothing) {
  for (std::int32_t bad : {0, -1, 2'000'000'001}) {
    EXPECT_THROW(PollTimer(bad, 1000), PollTimer::BadPollTimerValue) << bad;
    EXPECT_THROW(PollTimer(100, bad), PollTimer::BadPollTimerValue) << bad;
    PollTimer timer(100, 1000);
    EXPECT_EQ(waits(timer, 2), (Sequence{100, 200}));
    EXPECT_THROW(timer.setMinimum(bad), PollTimer::BadPollTimerValue) << bad;
    EXPECT_THROW(timer.setMaximum(bad), PollTimer::BadPollTimerValue) << bad;
    // After 100 and 200 the next wait must be 300; a refused setter that restarted the growth
    // would give 100 here.
    EXPECT_EQ(waits(timer, 5), (Sequence{300, 500, 800, 1000, 1000})) << "the sequence goes on";
  }
  EXPECT_NO_THROW(PollTimer(1, 2'000'000'000));
  // A maximum below the minimum is no error, as long as each value is in range by itself.
  EXPECT_NO_THROW(PollTimer(2'000'000'000, 1));
}

}  // namespace
}  // namespace spoolpacer
