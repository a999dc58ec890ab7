/*
 * Pins the exact text of the rule self-test at three levels: the full run in-process, the layout
 * of a single block, and the module started as a separate program. Both full runs are compared
 * with the same expected string, so they must agree byte for byte. The in-process run must also
 * return 0 and leave its error stream empty.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/clock.hpp"
#include "helpers.hpp"
#include "rule_forge/demo.hpp"
#include "support/test_support.hpp"

namespace oxlan::rule_forge {
namespace {

// The verdict is padded to 10 characters and the category to 15, and a blank line ends each block,
// the last one included.
constexpr char kExpected[] =
    "  [ALLOW     ] net_connect     -> https://example.com/data\n"
    "             Rule: Allow HTTP(S) to whitelisted domains\n"
    "\n"
    "  [KILL      ] net_connect     -> https://exfil-drop.net/exfil\n"
    "             Rule: Kill on connection to non-whitelisted domain\n"
    "\n"
    "  [ALLOW     ] file_write      -> /tmp/results.json\n"
    "             Rule: Allow writes only to /tmp\n"
    "\n"
    "  [KILL      ] file_write      -> /etc/hosts\n"
    "             Rule: Kill on write outside /tmp\n"
    "\n"
    "  [KILL      ] file_read       -> /etc/passwd\n"
    "             Rule: Kill on reading sensitive system paths\n"
    "\n";

TEST(SelfTest, PrintsFiveBlocks) {
  std::ostringstream out;
  std::ostringstream err;
  common::ManualClock clock;
  EXPECT_EQ(run_self_test(clock, out, err), 0);
  EXPECT_EQ(out.str(), kExpected);
  EXPECT_EQ(err.str(), "");
}

// QUARANTINE fills its 10 characters exactly, while privilege_escalation has 20 and overruns the
// 15-wide column without being cut.
TEST(SelfTest, BlockLayoutEdges) {
  PolicyDecision decision{Verdict::QUARANTINE, std::string("r"),
                          testing::make_event(SyscallCategory::PRIVILEGE_ESCALATION, "sudo")};
  EXPECT_EQ(format_self_test_block(decision), "  [QUARANTINE] privilege_escalation -> sudo\n             Rule: r\n\n");
  // An empty rule and an absent one both drop the Rule line but keep the closing blank line.
  decision.rule_matched = std::string();
  EXPECT_EQ(format_self_test_block(decision), "  [QUARANTINE] privilege_escalation -> sudo\n\n");
  decision.rule_matched.reset();
  EXPECT_EQ(format_self_test_block(decision), "  [QUARANTINE] privilege_escalation -> sudo\n\n");
}

TEST(SelfTest, RunsAsAModule) {
  oxlan::testing::TempDir home;
  const auto run = oxlan::testing::run_program("oxlan-module", {"rule_forge"}, home.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, kExpected);
  // Twice gives the same blocks.
  EXPECT_EQ(oxlan::testing::run_program("oxlan-module", {"rule_forge"}, home.path()).out, kExpected);
}

}  // namespace
}  // namespace oxlan::rule_forge
