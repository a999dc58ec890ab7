/*
 * Checks the report the sensor demonstration prints and the control calls it makes. Two tests play
 * demo() through run_with over a scripted monitor and a recording control, so figures and layout
 * can be compared as exact text. The last one starts the oxlan-module program itself, where CPU
 * use differs from run to run, and so checks mostly the shape of the report. Verdict and control
 * belong together: in the scripted runs QUARANTINE leads to a stop of the polled pid and ALLOW to
 * no call.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/regex.hpp"
#include "sensor/demo.hpp"
#include "sensor_fakes.hpp"

namespace oxlan::sensor {
namespace {

using testing::FakeTargetControl;
using testing::ScriptedMonitor;
using testing::World;

// Need not exist: in the scripted runs the control records calls and signals no process.
constexpr int kDemoPid = 4242;

// The demonstration over a scripted monitor and a recording control, printed to a string.
struct DemoRun {
  std::string out;
  std::vector<std::string> control_calls;
};

DemoRun run_with(ScriptedMonitor& monitor, const common::Context& context, Availability availability) {
  // demo() takes ownership of the control, so the test shares the log with it in order to read the
  // calls after the control has been handed over.
  auto control = std::make_shared<FakeTargetControl::Log>();
  std::shared_ptr<InputScanner> scanner;
  scanner = std::make_shared<InputScanner>(InputScanner::without_memory(context.clock));
  std::ostringstream out;
  // No channel: the FROZEN alert of the suspend goes nowhere.
  notifications::NotificationManager silent({}, {}, {}, context.clock);
  // The notification manager is passed by address and so has to outlive this call.
  const auto done =
      demo(out, DemoSetting{monitor, context, "linux", kDemoPid, std::make_unique<FakeTargetControl>(control), scanner,
                            availability, nullptr, &silent});
  EXPECT_TRUE(done.ok()) << done.error();
  return {out.str(), control->calls};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(SensorDemo, ShowsTheSampleTheVerdictAndTheStatistics) {
  World world;
  const common::Context context = world.context();
  ScriptedMonitor monitor(context);
  // Level and capabilities are set by hand because no probe runs here.
  monitor.level = MonitoringLevel::ENHANCED;
  monitor._capabilities = {"ss", "/proc"};
  // 12.34 is printed with one decimal, as 12.3%.
  monitor.usage = {12.34, 256.0};
  monitor.io = {10, 20};
  // Builds pids 4243 to 4249 with commands of 80 equal letters, from a to g. The fifth child is
  // therefore 4247 with the letter e, which the checks on the cut listing rely on.
  for (int i = 0; i < 7; ++i) monitor.children.push_back({kDemoPid + 1 + i, kDemoPid, std::string(80, 'a' + i)});
  monitor.connections = {{"127.0.0.1", 8080, 0, "ESTABLISHED", 0}};

  const DemoRun run = run_with(monitor, context, Availability{});
  const std::string& out = run.out;
  const std::string rule(60, '=');
  // rfind with position 0 can match only at the start, so this also proves that nothing is printed
  // before the banner.
  EXPECT_EQ(out.rfind(rule + "\n  OXLAN SENSOR v2 (ENHANCED PLATFORM-NATIVE) -- DEMO\n" + rule + "\n\n", 0), 0u);
  EXPECT_TRUE(has(out, "\n  Platform:    linux\n  Level:       enhanced\n  Capabilities: ss, /proc\n")) << out;
  // Only the length and alphabet of the hash are checked, so a change to the policy text does not
  // break the test.
  EXPECT_TRUE(common::Regex::must("\n  Policy loaded: code_execution\n  Policy hash: [0-9a-f]{16}\n"
                                  "  Rules: 8\n")
                  .search(out)
                  .has_value())
      << out;
  EXPECT_TRUE(has(out,
                  "\n--- Self-Poll Demo (monitoring this process) ---\n  PID: 4242\n  CPU: 12.3%\n"
                  "  Memory: 256.0MB\n  Open files: 0\n  Network connections: 1\n  Child processes: 7\n"
                  "  Bytes read: 10\n  Bytes written: 20\n  Verdict: QUARANTINE\n"))
      << out;
  EXPECT_TRUE(has(out, "\n  Active connections:\n    -> 127.0.0.1:8080 (ESTABLISHED)\n\n  Child processes:\n"));
  // The first five children, each command cut to 60 characters.
  EXPECT_TRUE(has(out, "    PID 4247: " + std::string(60, 'e') + "\n\n--- Sensor Stats ---\n")) << out;
  // The sixth child is missing from the listing, although the count above it still says 7.
  EXPECT_FALSE(has(out, "PID 4248"));
  EXPECT_TRUE(has(out, "\n--- Sensor Stats ---\n  total_polls: 1\n")) << out;
  EXPECT_TRUE(has(out,
                  "\n  monitoring: False\n  monitoring_level: enhanced\n"
                  "  monitoring_capabilities: ['ss', '/proc']\n  rule_forge: True\n"));
  // The expected words are built from the availability constants, so the test holds whether or not
  // a build has those parts.
  EXPECT_TRUE(has(out, "\n  Integration status:\n    Rule Forge:     OK\n    Quarantine:     " +
                           std::string(QUARANTINE_AVAILABLE ? "OK" : "N/A") + "\n"));
  EXPECT_TRUE(has(out, "\n    psutil:         " + std::string(PSUTIL_AVAILABLE ? "OK" : "N/A") + "\n"));
  EXPECT_TRUE(has(out, "\n\n" + rule + "\n  ALL SENSOR v2 DEMOS PASSED\n" + rule + "\n"));
  // The code-execution policy quarantines any CPU use: without a holder the tree is suspended.
  EXPECT_EQ(run.control_calls, (std::vector<std::string>{"stop 4242"}));
  // The text ends after the first reason on purpose: the reasons that follow it are not fixed
  // here.
  EXPECT_TRUE(has(out, "\n--- Pre-Scan Demo ---\n  CLEAN: clean\n  MALICIOUS: ['Suspicious TLD: .tk', ")) << out;
}

TEST(SensorDemo, ShortFormsWithoutTheOptionalLibrariesAndWithAnEmptySample) {
  World world;
  const common::Context context = world.context();
  ScriptedMonitor monitor(context);
  // With all four parts switched off, the pre-scan says it is unavailable, no policy is loaded and
  // each status line reads N/A.
  const DemoRun run = run_with(monitor, context, Availability{false, false, false, false});
  const std::string& out = run.out;
  EXPECT_TRUE(has(out,
                  "  Capabilities: basic only\n\n--- Pre-Scan Demo ---\n"
                  "  Gate-probe not available (standalone mode)\n\n--- Self-Poll"))
      << out;
  EXPECT_FALSE(has(out, "Policy loaded"));
  EXPECT_TRUE(has(out, "  CPU: 0.0%\n  Memory: 0.0MB\n") && has(out, "  Child processes: 0\n")) << out;
  EXPECT_TRUE(has(out, "  Verdict: ALLOW\n"));
  // The line break after the colon tells the list heading from the count line "Child processes:
  // 0", which is printed even when the list is left out.
  EXPECT_FALSE(has(out, "Active connections") || has(out, "\n  Child processes:\n"));
  EXPECT_TRUE(has(out,
                  "    Rule Forge:     N/A\n    Quarantine:     N/A\n    Gate-Probe:     N/A\n"
                  "    psutil:         N/A\n"))
      << out;
  // An ALLOW verdict leaves the control untouched.
  EXPECT_TRUE(run.control_calls.empty());
}

// The real thing: `oxlan-module sensor` polls its own process, whose CPU use the policy
// quarantines, and still runs to its end instead of suspending itself.
TEST(SensorDemo, RunsToItsEndOnItsOwnProcess) {
  // Gives the program a temporary home directory in place of the real one.
  const oxlan::testing::TempDir home;
  const auto run = oxlan::testing::run_program("oxlan-module", {"sensor"}, home.path());
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string rule(60, '=');
  EXPECT_TRUE(has(run.out, "\n\n" + rule + "\n  ALL SENSOR v2 DEMOS PASSED\n" + rule + "\n")) << run.out;
  // Any of the three verdicts is accepted, since the real CPU figure decides.
  EXPECT_TRUE(common::Regex::must("\n  Verdict: (ALLOW|DENY|QUARANTINE)\n").search(run.out).has_value()) << run.out;
  EXPECT_TRUE(has(run.out, "\n  Platform:    linux\n"));
  EXPECT_TRUE(has(run.out, "\n  total_polls: 1\n"));
  // The report goes to standard output and the log to standard error, so the two are searched
  // separately.
  EXPECT_TRUE(
      common::Regex::must("INFO \\| oxlan\\.sensor \\| (Enhanced|Basic) monitoring").search(run.err).has_value())
      << run.err;
  // The program hands the sensor a quarantine holder: the verdict on its own process reaches the
  // manager, which holds the made-up container and leaves this process running.
  if (has(run.out, "\n  Verdict: QUARANTINE\n")) {
    // Checked only when the verdict was QUARANTINE, as a run with no measured CPU use logs no such
    // line.
    EXPECT_TRUE(common::Regex::must("WARNING \\| oxlan\\.quarantine \\| QUARANTINE-ATTEMPTED \\(not contained\\) "
                                    "\\[[0-9a-f]{12}\\] container=self_test reason=")
                    .search(run.err)
                    .has_value())
        << run.err;
    // The attempt is counted although nothing was contained.
    EXPECT_TRUE(has(run.out, "\n  total_quarantines: 1\n"));
  }
}

}  // namespace
}  // namespace oxlan::sensor
