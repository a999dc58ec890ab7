/*
 * Pins the full text of the quarantine demonstration, first by calling demo in this process with a
 * fake world, then by running the built module program. Both runs are compared with the same
 * expected text, because a missing runtime and an engine that knows none of the containers must
 * look alike to the reader. The first run also checks what reaches the archive, the second that
 * log lines go to standard error and stay out of the script.
 */
#include "quarantine/demo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "common/log.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::quarantine {
namespace {

// The parentheses matter: braces would pick the initializer-list constructor and give a string of
// two characters.
const std::string kDemoRule(60, '=');

// Without a container runtime every case is held, as the demonstration's facts are not marked
// as an effective inspection.
std::string expected_demo() {
  // The seven weights of the first case add up to 1.50, so the printed 1.00 shows the score is
  // capped. A decision that ends in a hold is counted too, and freeze makes one for each case,
  // which gives three of the six.
  return kDemoRule + "\n  OXLAN QUARANTINE CHAMBER — DEMO\n" + kDemoRule +
         "\n"
         "\n--- Demo 1: High-risk container (auto-kill) ---\n"
         "  Risk score: 1.00\n"
         "    → Sensitive file access: /etc/shadow (+0.25)\n"
         "    → Sensitive file access: /etc/passwd (+0.25)\n"
         "    → Excessive outbound connections: 4 (+0.2)\n"
         "    → Suspicious process spawning: 1 calls (+0.15)\n"
         "    → Crypto mining pattern: 95.0% CPU for 30.0s (+0.2)\n"
         "    → Privilege escalation attempt: 1 calls (+0.3)\n"
         "    → High sensor confidence: 0.95 (+0.15)\n"
         "  State: AWAITING_DECISION\n"
         "\n--- Demo 2: Low-risk false positive (auto-release) ---\n"
         "  Risk score: 0.00\n"
         "  Factors: 0\n"
         "  State: AWAITING_DECISION\n"
         "\n--- Demo 3: Medium-risk (hold for review → manual kill) ---\n"
         "  Risk score: 0.15\n"
         "  State: AWAITING_DECISION\n"
         "  After manual review: KILLED\n"
         "\n--- Quarantine Stats ---\n"
         "  active_quarantines: 2\n"
         "  total_quarantined: 3\n"
         "  total_killed: 0\n"
         "  total_released: 0\n"
         "  total_auto_decisions: 6\n"
         "  false_positives: 0\n"
         "  false_positive_rate: 0.0\n"
         "  containment_failures: 3\n"
         "\n" +
         kDemoRule + "\n  ALL QUARANTINE DEMOS PASSED\n" + kDemoRule + "\n";
}

TEST(QuarantineDemo, PrintsTheScriptWithoutAContainerRuntimeAndArchivesTheOperatorsKill) {
  const oxlan::testing::TempDir home;
  oxlan::testing::FakeWorld world(home.path());
  const common::LogCapture quiet;
  std::ostringstream out;
  notifications::NotificationManager silent({}, {}, {}, world.clock);  // no channel: alerts go nowhere
  demo(out, world.context(), &silent);
  EXPECT_EQ(out.str(), expected_demo());
  const auto archive = home.path() / ".oxlan" / "quarantine";
  ASSERT_TRUE(std::filesystem::is_directory(archive));
  std::size_t files = 0;
  for (const auto& file : std::filesystem::directory_iterator(archive)) {
    ++files;
    const auto stored = common::Json::parse(oxlan::testing::slurp(file.path()));
    EXPECT_EQ(stored["container_id"], "container_suspect_003");
    EXPECT_EQ(stored["decision"], "MANUAL_KILL");
    EXPECT_EQ(stored["decided_by"], "security_admin");
    // The kill found no target, so the decision and its author are recorded while the state stays
    // as it was.
    EXPECT_EQ(stored["state"], "AWAITING_DECISION");
  }
  // Without this count an empty folder would pass, as the checks in the loop would never run.
  EXPECT_EQ(files, 1u);
}

TEST(QuarantineDemo, TheModuleEntryRunsItWithAnEngineThatHoldsNoSuchContainers) {
  const oxlan::testing::TempDir home;
  const auto run =
      oxlan::testing::run_program(oxlan::testing::built_program("oxlan-module").string(), {"quarantine"}, home.path(),
                                  {{"PATH", oxlan::testing::fake_program("docker").parent_path().string()},
                                   {"FAKE_DOCKER_EXIT", "1"},
                                   {"FAKE_DOCKER_STDERR", "Error response from daemon: No such container: x"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, expected_demo());
  // The text stops at the bracket because a generated case id follows it.
  EXPECT_NE(run.err.find("ERROR | oxlan.quarantine | CONTAINMENT FAILED ["), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("INFO | oxlan.quarantine | INSPECTED ["), std::string::npos);
}

}  // namespace
}  // namespace oxlan::quarantine
