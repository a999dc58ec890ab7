/*
 * Runs the oxlan-module program's gate_probe demo once as a child process, with its home and
 * TMPDIR in fresh folders, then checks the exit code, fragments of what it printed, one warning on
 * standard error and that the temporary folder ends up empty.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace oxlan::gate_probe {
namespace {

using oxlan::testing::run_program;
using oxlan::testing::TempDir;

TEST(DemoTest, PrintsEveryScenarioAndRemovesItsArchive) {
  const TempDir home;
  const TempDir temp;
  const auto run = run_program("oxlan-module", {"gate_probe"}, home.path(), {{"TMPDIR", temp.path().string()}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string& out = run.out;
  const std::string rule(60, '=');
  // A search backwards from position 0 can only match at the very start, so the banner has to be
  // the first thing printed.
  EXPECT_EQ(out.rfind(rule + "\n  OXLAN INPUT SCANNER \u2014 DEMO\n" + rule + "\n", 0), 0u) << out;
  EXPECT_NE(out.find("\n--- File Scan: Zip bomb detection ---\n  Result: CLEAN | Threats: []\n  Entropy: 0."),
            std::string::npos)
      << out;
  // The address has 22 characters and 28 blanks follow, so the verdict's arrow lines up after a
  // column of 50.
  EXPECT_NE(out.find("  \u2705 https://www.google.com" + std::string(28, ' ') + " \u2192 CLEAN\n"), std::string::npos);
  EXPECT_NE(out.find(" \u2192 MALICIOUS\n       \u2192 Insecure HTTP connection (no TLS)\n"
                     "       \u2192 IP-based URL (common in phishing)\n"),
            std::string::npos);
  EXPECT_NE(out.find("  \U0001F6AB javascript:alert(1)"), std::string::npos);
  EXPECT_NE(out.find("\n--- Scanner Stats ---\n  total_scans: 10\n  total_blocked: "), std::string::npos);
  EXPECT_NE(out.find("\n\n" + rule + "\n  ALL GATE-PROBE DEMOS PASSED\n" + rule + "\n"), std::string::npos);
  EXPECT_NE(run.err.find("WARNING | oxlan.gateprobe | FLAGGED url: javascript:alert(1) (BLOCKED)"), std::string::npos)
      << run.err;
  EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "the sample archive is deleted";
}

}  // namespace
}  // namespace oxlan::gate_probe
