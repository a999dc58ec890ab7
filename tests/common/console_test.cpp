#include "common/console.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "common/clock.hpp"
#include "support/fake_world.hpp"

namespace oxlan::common {
namespace {

TEST(ConsoleTest, ColourDecisionFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> no_color, force_color;
    bool expected;  // standard output is not a terminal under the test runner
  };
  const Case cases[] = {
      {"1", "1", false},  // NO_COLOR wins
      {"", "1", true},    // an empty NO_COLOR counts as unset
      {std::nullopt, "yes", true},
      {std::nullopt, "", false},  // an empty FORCE_COLOR counts as unset: no terminal, no colour
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    oxlan::testing::FakeEnvironment environment;
    if (c.no_color) environment.set("NO_COLOR", *c.no_color);
    if (c.force_color) environment.set("FORCE_COLOR", *c.force_color);
    EXPECT_EQ(colors_supported(environment), c.expected)
        << c.no_color.value_or("<unset>") << " / " << c.force_color.value_or("<unset>");
  }
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(100.0);
  const double start = clock.monotonic();
  clock.sleep(2.5);
  EXPECT_DOUBLE_EQ(clock.now(), 102.5);
  EXPECT_DOUBLE_EQ(clock.monotonic() - start, 2.5);
  clock.set(50.0);
  EXPECT_DOUBLE_EQ(clock.now(), 50.0);
  EXPECT_GT(system_clock().now(), 1.7e9);
}

}  // namespace
}  // namespace oxlan::common
