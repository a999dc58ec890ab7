#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace oxlan::common {
namespace {

TEST(SystemClock, ReadingsAgreeWithTheStandardClocksAcrossEveryWayOfReading) {
  // Enough readings to pass from the first ones, taken by system call, to the later ones.
  Clock& clock = system_clock();
  double last_monotonic = clock.monotonic();
  for (int i = 0; i < 100; ++i) {
    const double monotonic = clock.monotonic();
    EXPECT_GE(monotonic, last_monotonic);
    last_monotonic = monotonic;
    const double steady = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    EXPECT_LT(std::fabs(steady - monotonic), 1.0);
    const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LT(std::fabs(wall - clock.now()), 1.0);
  }
}

}  // namespace
}  // namespace oxlan::common
