#include "sight_pod/cpu_monitor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "sight_pod/helpers.hpp"

namespace oxlan::sight_pod {
namespace {

using Answer = std::optional<std::string>;

TEST(CpuGraceMonitor, AlertsOnSustainedUseOnceTheGracePeriodIsOver) {
  common::ManualClock clock;
  const double t = clock.now();
  CPUGracePeriodMonitor monitor(clock, 5.0, 95.0, 10);
  EXPECT_EQ(monitor.start_time(), t);
  const testing::CapturedLogs logs;
  EXPECT_EQ(monitor.record(99.0, t + 1), std::nullopt);
  EXPECT_EQ(monitor.record(99.0, t + 2), std::nullopt);
  EXPECT_EQ(monitor.record(99.0, t + 4), std::nullopt);  // still in the grace period
  // An elapsed time equal to the grace period is past it; there is no latch.
  EXPECT_EQ(monitor.record(99.0, t + 5), Answer("Sustained 99% CPU after 5.0s grace period"));
  EXPECT_EQ(monitor.record(99.0, t + 6), Answer("Sustained 99% CPU after 6.0s grace period"));
  const auto records = logs.capture().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, common::LogLevel::kWarning);
  EXPECT_EQ(records[0].logger, "oxlan.vision.cpu");
  EXPECT_EQ(records[0].message, "CPU ALERT: Sustained 99% CPU after 5.0s grace period");
}

TEST(CpuGraceMonitor, MeanOfTheLastThreeSamples) {
  struct Case {
    std::vector<double> cpu;  // fed at start + 10, 11, ...
    Answer answer;
  };
  const Case cases[] = {
      {{95.0, 95.0, 95.0}, std::nullopt},                                  // equal to the threshold is not above it
      {{99.0, 95.0, 99.0}, "Sustained 98% CPU after 12.0s grace period"},  // 97.666...
      {{0.0, 96.0, 97.0, 98.0}, "Sustained 97% CPU after 13.0s grace period"},  // the oldest is left out
      {{100.0, 94.0, 95.5}, "Sustained 96% CPU after 12.0s grace period"},      // 96.5: ties to even
      {{100.0, 100.0}, std::nullopt},                                           // fewer than three
  };
  for (const Case& c : cases) {
    common::ManualClock clock;
    CPUGracePeriodMonitor monitor(clock, 5.0, 95.0, 10);
    Answer last;
    for (std::size_t i = 0; i < c.cpu.size(); ++i) last = monitor.record(c.cpu[i], clock.now() + 10.0 + double(i));
    EXPECT_EQ(last, c.answer) << c.cpu.size();
  }
}

TEST(CpuGraceMonitor, WindowBoundsTheStoreAndSmallWindowsNeverAlert) {
  for (const std::size_t window : {0u, 1u, 2u, 3u, 10u}) {
    common::ManualClock clock;
    CPUGracePeriodMonitor monitor(clock, 0.0, 95.0, window);
    Answer last;
    for (int i = 0; i < 12; ++i) last = monitor.record(100.0, clock.now() + 1.0 + i);
    EXPECT_EQ(monitor.samples().size(), std::min<std::size_t>(window, 12)) << window;
    EXPECT_EQ(last.has_value(), window >= 3) << window;
  }
}

TEST(CpuGraceMonitor, AbsentOrZeroTimestampMeansNowAndEarlierSamplesCount) {
  common::ManualClock clock;
  CPUGracePeriodMonitor monitor(clock, 3.0, 95.0, 10);
  // A sample from before the monitor was made falls inside the grace period, but still counts.
  EXPECT_EQ(monitor.record(99.0, clock.now() - 100.0), std::nullopt);
  EXPECT_EQ(monitor.record(99.0), std::nullopt);
  clock.advance(3.25);
  EXPECT_EQ(monitor.record(99.0, 0.0), Answer("Sustained 99% CPU after 3.2s grace period"));
  EXPECT_EQ(monitor.samples().back().time, clock.now());
}

}  // namespace
}  // namespace oxlan::sight_pod
