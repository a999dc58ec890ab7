#include "hive_warden/demo.hpp"

#include <gtest/gtest.h>

#include "hive_warden/warden_world.hpp"

namespace oxlan::hive_warden {
namespace {

using oxlan::testing::has_line;

TEST(DemoFormTest, CommandsAreCutOrPaddedToFortyCharacters) {
  EXPECT_EQ(detection_line({"cat", "report.pdf"}, "file_analysis", "file_analysis"),
            "  \u2705 cat report.pdf" + std::string(26, ' ') + " \u2192 file_analysis");
  EXPECT_EQ(detection_line({}, "code_execution", "web_scrape"),
            "  \u26A0\uFE0F " + std::string(40, ' ') + " \u2192 code_execution");
  const std::string long_word(38, 'x');
  EXPECT_EQ(detection_line({long_word, "\xc3\xa9\xc3\xa9\xc3\xa9"}, "a", "a"),
            "  \u2705 " + long_word + " \xc3\xa9 \u2192 a");
}

TEST(DemoFormTest, PoliciesAndStatisticsPrintInTheirDisplayForms) {
  EXPECT_EQ(policy_line({{"name", "web_scrape"}, {"hash", "0123456789abcdef"}, {"rules", 3}}),
            "  web_scrape" + std::string(20, ' ') + " | 3 rules | hash=0123456789abcdef");
  const std::string long_name(33, 'n');
  EXPECT_EQ(policy_line({{"name", long_name}, {"hash", "h"}, {"rules", 0}}), "  " + long_name + " | 0 rules | hash=h");
  const common::Json stats = {
      {"node_id", "demo_node"},
      {"total_tasks", 2},
      {"empty", common::Json::object()},
      {"nested", {{"active", true}, {"recent_alerts", common::Json::array()}, {"config", {{"k", 1.5}, {"s", "t"}}}}}};
  EXPECT_EQ(stats_lines(stats),
            "  node_id: demo_node\n  total_tasks: 2\n  empty:\n  nested:\n    active: True\n"
            "    recent_alerts: []\n    config: {'k': 1.5, 's': 't'}\n");
}

TEST(DemoProgramTest, TheModulePrintsTheWholeDemonstration) {
  oxlan::testing::WardenWorld world;
  if (!world.context().lookup.find("python3")) GTEST_SKIP() << "python3 is not on PATH (scripts/deps installs it)";
  const oxlan::testing::ProgramRun run =
      oxlan::testing::run_program("oxlan-module", {"hive_warden"}, world.home.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string& out = run.out;
  const std::string rule(60, '=');
  EXPECT_EQ(out.substr(0, 61 + 32 + 61), rule + "\n  OXLAN HIVE WARDEN v2 \u2014 DEMO\n" + rule + "\n");
  for (const std::string& line : std::vector<std::string>{
           "--- Task Type Auto-Detection ---",
           "  \u2705 python3 -c print('hello')" + std::string(15, ' ') + " \u2192 code_execution",
           "  \u2705 cat report.pdf" + std::string(26, ' ') + " \u2192 file_analysis",
           "--- Safe Task Execution ---",
           "  Status: COMPLETED",
           "  Output: Hello from Oxlan!",
           "  Policy: code_execution",
           "--- Timeout Kill ---",
           "  Status: KILLED",
           "  Threats: ['Timeout exceeded: 2.0s']",
           "--- Available Policies ---",
           "--- Hive Warden Stats ---",
           "  node_id: demo_node",
           "  total_tasks: 2",
           "  total_safe: 1",
           "  total_blocked: 0",
           "  total_killed: 1",
           "  active_policies: 6",
           "  quarantine_active: 0",
           "  components:",
           "    sensor: True",
           "  anomaly_detection:",
           "    active: True",
       }) {
    EXPECT_TRUE(has_line(out, line)) << line << "\n" << out;
  }
  std::size_t marks = 0;
  for (std::size_t at = out.find("\u2705"); at != std::string::npos; at = out.find("\u2705", at + 1)) ++marks;
  EXPECT_EQ(marks, 5u);
  EXPECT_NE(out.find("  code_execution                 | "), std::string::npos);
  EXPECT_TRUE(out.ends_with("\n" + rule + "\n  ALL HIVE WARDEN DEMOS PASSED\n" + rule + "\n"));
  EXPECT_TRUE(has_line(run.err, "INFO | oxlan.manager | Hive Warden initialized: demo_node")) << run.err;
  EXPECT_TRUE(has_line(run.err, "INFO | oxlan.manager | Threat broadcast: Killed task: code_execution")) << run.err;
}

}  // namespace
}  // namespace oxlan::hive_warden
