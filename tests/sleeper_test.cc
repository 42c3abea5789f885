/*
 * Checks that Sleeper takes intervals from 1 to 2,000,000,000 milliseconds, throws on values
 * outside them, and sleeps for the interval last stored. Most tests replace the platform's sleep
 * with a recorder, so they compare requested pauses without waiting; one really sleeps.
 */
#include "timing/sleeper.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/test_overrides.h"

namespace spoolpacer {
namespace {

class SleeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder holds a pointer to this fixture, so TearDown() must remove it before the
    // fixture is gone.
    platform::overrideSleepMillis([this](std::int32_t millis) { slept.push_back(millis); });
  }
  void TearDown() override { platform::overrideSleepMillis({}); }
  std::vector<std::int32_t> slept;
};

TEST_F(SleeperTest, ValidatesEveryInterval) {
  // Zero, a negative, one above the upper limit, and the smallest 32-bit value.
  for (std::int32_t bad : {0, -1, 2'000'000'001, -2147483647 - 1}) {
    EXPECT_THROW(Sleeper{bad}, Sleeper::BadSleeperValue) << bad;
    Sleeper sleeper(7);
    EXPECT_THROW(sleeper.set(bad), Sleeper::BadSleeperValue) << bad;
    EXPECT_THROW(sleeper.setAndSleep(bad), Sleeper::BadSleeperValue) << bad;
    EXPECT_EQ(sleeper.getInterval(), 7) << "a rejected value leaves the old one in force";
  }
  EXPECT_EQ(Sleeper(1).getInterval(), 1);
  EXPECT_EQ(Sleeper(2'000'000'000).getInterval(), 2'000'000'000);
  EXPECT_TRUE(slept.empty()) << "nothing sleeps on a rejected value";
}

TEST_F(SleeperTest, SleepsTheStoredInterval) {
  Sleeper sleeper(250);
  sleeper.sleep();
  sleeper.set(40);
  sleeper.sleep();
  sleeper.setAndSleep(9);
  EXPECT_EQ(slept, (std::vector<std::int32_t>{250, 40, 9}));
  EXPECT_EQ(sleeper.getInterval(), 9);
}

TEST_F(SleeperTest, SleepWithoutAnIntervalThrowsWithoutSleeping) {
  EXPECT_THROW(Sleeper().sleep(), Sleeper::BadSleeperValue);
  Sleeper cleared(5);
  cleared.clear();
  EXPECT_EQ(cleared.getInterval(), 0);
  EXPECT_THROW(cleared.sleep(), Sleeper::BadSleeperValue);
  EXPECT_TRUE(slept.empty());
}

// Uses no fixture, so the real sleep runs, timed by a clock that never goes back.
TEST(SleeperRealTest, SleepsAtLeastTheInterval) {
  const auto start = std::chrono::steady_clock::now();
  Sleeper(30).sleep();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace spoolpacer
