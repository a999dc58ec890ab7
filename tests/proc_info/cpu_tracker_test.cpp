#include "proc_info/cpu_tracker.hpp"

#include <gtest/gtest.h>

namespace oxlan::proc_info {
namespace {

TEST(CpuTracker, LifetimeAverageFirstThenTheShareSinceTheLastLook) {
  common::ManualClock clock;
  CpuTracker tracker(clock);
  EXPECT_DOUBLE_EQ(tracker.sample(10, 500, 2.0, 8.0), 25.0);  // 2 s of CPU in 8 s of life
  clock.advance(1.0);
  EXPECT_NEAR(tracker.sample(10, 500, 2.5, 9.0), 50.0, 1e-9);  // 0.5 s in the last second
  clock.advance(0.05);
  EXPECT_NEAR(tracker.sample(10, 500, 2.55, 9.05), 50.0, 1e-9);  // too soon: the last answer again
  clock.advance(0.95);
  EXPECT_NEAR(tracker.sample(10, 500, 2.55, 10.0), 5.0, 1e-9);  // 0.05 s over the full 1 s span
  clock.advance(1.0);
  EXPECT_DOUBLE_EQ(tracker.sample(10, 500, 6.0, 11.0), 100.0);  // several cores: capped
  // The same id with another start time is another process.
  EXPECT_DOUBLE_EQ(tracker.sample(10, 900, 0.0, 2.0), 0.0);
  EXPECT_DOUBLE_EQ(tracker.sample(11, 1, 1.0, 0.0), 0.0);  // lifetime unknown
}

TEST(CpuTracker, ForgetsLooksItHasNotMadeForAMinute) {
  common::ManualClock clock;
  CpuTracker tracker(clock);
  for (int pid = 1; pid <= 5000; ++pid) {
    tracker.sample(pid, 1, 1.0, 10.0);
    clock.advance(0.1);
  }
  clock.advance(0.2);
  // pid 5000 was looked at moments ago and is still known: a share, not the lifetime average.
  EXPECT_DOUBLE_EQ(tracker.sample(5000, 1, 1.0, 20.0), 0.0);
  // pid 1 was last seen more than a minute ago and was forgotten: the lifetime average again.
  EXPECT_DOUBLE_EQ(tracker.sample(1, 1, 1.0, 20.0), 5.0);
}

}  // namespace
}  // namespace oxlan::proc_info
