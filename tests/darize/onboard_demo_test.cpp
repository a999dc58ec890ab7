// `oxlan demo`: the sixteen scenarios and their scorecard through the program (colour off, a
// private TMPDIR so a left-over folder shows), the anomaly scenarios in-process on a manual
// clock, and a failure that ends the demonstration.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/text.hpp"
#include "darize_cli/demo_command.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::has_line;
using oxlan::testing::TempDir;

TEST(OnboardDemoTest, AnomalyScenariosRaiseTheirAlerts) {
  TempDir home;
  oxlan::testing::FakeWorld world(home.path());
  const common::Context context = world.context();
  std::ostringstream out;
  const ScenarioRecord loop = run_loop_scenario(context, out, common::Palette{});
  const ScenarioRecord spike = run_rate_spike_scenario(context, out, common::Palette{});
  EXPECT_EQ(loop.blocked, true);
  EXPECT_EQ(spike.blocked, true);
  EXPECT_EQ(out.str(),
            "       BLOCKED  Loop detected: Your bot appears to be stuck in a loop - repeating the same action\n"
            "       ALERT   Rate spike: Activity spike detected - 7 actions this minute vs 1 average\n");
  EXPECT_EQ(demo_expected_outcomes().size(), 16u);
}

TEST(OnboardDemoTest, TemporaryRootComesFromTheContext) {
  TempDir home;
  oxlan::testing::FakeWorld world(home.path());
  EXPECT_EQ(common::temporary_root(world.context().environment), fs::path("/tmp"));
  world.environment.set("TMPDIR", "/var/private-tmp");
  EXPECT_EQ(common::temporary_root(world.context().environment), fs::path("/var/private-tmp"));
  world.environment.set("TMPDIR", "relative/tmp");  // not a place anyone can rely on
  EXPECT_EQ(common::temporary_root(world.context().environment), fs::path("/tmp"));
}

TEST(OnboardDemoProgramTest, SixteenScenariosEndInAPerfectScorecard) {
  TempDir home;
  TempDir tmp;
  const auto run = oxlan::testing::run_program("oxlan", {"demo"}, home.path(), {{"TMPDIR", tmp.path().string()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string& out = run.out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  for (const char* line :
       {"  OXLAN DARIZE -- LIVE DEMO", "    Seed database: 232 threats loaded", "  -- BASIC SCANNING --",
        "  -- ADVANCED THREATS --", "  -- ANOMALY DETECTION --", "  [15] Loop detection", "  [16] Rate spike detection",
        "  Results: 16 scanned | 13 threats caught | 3 safe cleared | 0 missed | 0 false alarms | "
        "100% accuracy",
        "  Correct:           16/16"}) {
    EXPECT_TRUE(has_line(out, line)) << line << "\n" << out;
  }
  // Fourteen scan reports, each with its own header.
  std::size_t headers = 0;
  for (std::size_t at = out.find("  Scanning "); at != std::string::npos; at = out.find("  Scanning ", at + 1)) {
    ++headers;
  }
  EXPECT_EQ(headers, 14u);
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "the demonstration's folder was left behind";
}

TEST(OnboardDemoProgramTest, FolderThatCannotBeMadeEndsWithAnEscapedError) {
  TempDir home;
  TempDir tmp;
  const std::string missing = (tmp / "gone\x1b[2J").string();
  const auto run = oxlan::testing::run_program("oxlan", {"demo"}, home.path(), {{"TMPDIR", missing}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("oxlan: error: cannot make a private folder in ")) << run.err;
  EXPECT_NE(run.err.find("gone\\x1b[2J"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("FINAL SCORECARD"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace oxlan::darize
