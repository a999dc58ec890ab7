#include "hive_link/simulation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include "common/log.hpp"
#include "common/text.hpp"
#include "hive_link/simulation_transcript.hpp"

namespace oxlan::hive_link {
namespace {

// Random bytes that are the same in every run: 0, 1, 2, ... on from where the last call ended.
class CountingBytes {
 public:
  std::string operator()(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += static_cast<char>(next_++);
    asked_ += count;
    return out;
  }
  std::size_t asked() const { return asked_; }

 private:
  std::uint8_t next_ = 0;
  std::size_t asked_ = 0;
};

struct SimulationRun {
  std::string out;
  std::size_t random_bytes_asked = 0;
  bool ok = false;
};

SimulationRun run_simulation(int hour) {
  common::ManualClock clock(1700000000.25);
  auto bytes = std::make_shared<CountingBytes>();
  const SimulationWorld world{clock, [hour](double) { return hour; },
                              [bytes](std::size_t count) { return (*bytes)(count); }, "test-host"};
  std::ostringstream out;
  SimulationRun run;
  run.ok = demo(out, world).ok();
  run.out = out.str();
  run.random_bytes_asked = bytes->asked();
  common::reset_logging();  // the demonstration set up the process's logging
  return run;
}

TEST(Simulation, PrintsTheScriptLineForLine) {
  const SimulationRun run = run_simulation(23);
  ASSERT_TRUE(run.ok);
  const std::string hour_row = "      [11] time_feature       0.958  " + [] {
    std::string bar;
    for (int i = 0; i < 19; ++i) bar += "\u2588";
    return bar;
  }();
  EXPECT_EQ(run.out, simulation_testing::transcript("1700000000.25", hour_row));
  // Four node identities (6 bytes of id, 64 of key each) and two record identifiers.
  EXPECT_EQ(run.random_bytes_asked, 4u * 70 + 2 * 16);

  // The fixed shape the script promises.
  const std::vector<std::string> lines = common::text::split(run.out, "\n");
  EXPECT_EQ(common::text::length(lines[1]), 72u);  // the banner's frame
  EXPECT_EQ(common::text::length(lines[13]), 72u);
  for (std::size_t i = 2; i <= 12; ++i) {
    // The motto's line is five columns short of the frame.
    EXPECT_EQ(common::text::length(lines[i]), i == 11 ? 65u : 70u) << lines[i];
  }
  // From node C's kill to the last fingerprint row.
  const std::size_t begin = run.out.find("    \U0001F480 Node C");
  const std::size_t end = run.out.find('\n', run.out.find("[14] composite_risk"));
  EXPECT_EQ(common::text::split(run.out.substr(begin, end - begin), "\n").size(), 41u);
}

TEST(Simulation, OnlyTheHourRowFollowsTheHour) {
  const SimulationRun midnight = run_simulation(0);
  ASSERT_TRUE(midnight.ok);
  EXPECT_EQ(midnight.out, simulation_testing::transcript("1700000000.25", "      [11] time_feature       0.000  "));
}

}  // namespace
}  // namespace oxlan::hive_link
