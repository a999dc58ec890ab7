/*
 * Checks the demonstration of the hive warden at two levels. The form tests call the line builders
 * directly and compare exact text, so widths, marks and indentation are pinned without starting a
 * process. The program tests launch the built oxlan-module with the hive_warden argument: one lets
 * it run to its end and reads both output streams, the other signals it in the middle of a task.
 * The signal test relies on a TMPDIR of its own for each run, by which it finds the task's
 * processes and sees that the folder went.
 */
#include "hive_warden/demo.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/process.hpp"
#include "hive_warden/warden_world.hpp"
#include "proc_info/process_table.hpp"
#include "support/process_watch.hpp"
#include "support/signalled_run.hpp"
#include "support/test_support.hpp"

namespace oxlan::hive_warden {
namespace {

using oxlan::testing::has_line;

TEST(DemoFormTest, CommandsAreCutOrPaddedToFortyCharacters) {
  // The joined command has 14 characters, so 26 spaces bring its column to 40. The second argument
  // is the type that gets printed; it equals the third here, which gives the check mark.
  EXPECT_EQ(detection_line({"cat", "report.pdf"}, "file_analysis", "file_analysis"),
            "  \u2705 cat report.pdf" + std::string(26, ' ') + " \u2192 file_analysis");
  // When the two types differ the mark becomes the warning sign, and the second argument is still
  // the one shown. An empty command leaves a column of 40 spaces.
  EXPECT_EQ(detection_line({}, "code_execution", "web_scrape"),
            "  \u26A0\uFE0F " + std::string(40, ' ') + " \u2192 code_execution");
  const std::string long_word(38, 'x');
  // The width counts characters, not bytes: 38 letters, a space and the first two-byte character
  // make 40, so the other two are cut and no character is split.
  EXPECT_EQ(detection_line({long_word, "\xc3\xa9\xc3\xa9\xc3\xa9"}, "a", "a"),
            "  \u2705 " + long_word + " \xc3\xa9 \u2192 a");
}

TEST(DemoFormTest, PoliciesAndStatisticsPrintInTheirDisplayForms) {
  // The name column is 30 wide: 10 characters and 20 spaces of padding.
  EXPECT_EQ(policy_line({{"name", "web_scrape"}, {"hash", "0123456789abcdef"}, {"rules", 3}}),
            "  web_scrape" + std::string(20, ' ') + " | 3 rules | hash=0123456789abcdef");
  const std::string long_name(33, 'n');
  // Unlike a command, a name longer than its column is kept whole: all 33 characters stay and no
  // padding follows.
  EXPECT_EQ(policy_line({{"name", long_name}, {"hash", "h"}, {"rules", 0}}), "  " + long_name + " | 0 rules | hash=h");
  const common::Json stats = {
      {"node_id", "demo_node"},
      {"total_tasks", 2},
      {"empty", common::Json::object()},
      {"nested", {{"active", true}, {"recent_alerts", common::Json::array()}, {"config", {{"k", 1.5}, {"s", "t"}}}}}};
  // A map at the top level opens an indented block, and an empty one leaves just its key. A map
  // one level deeper is written inline as a literal, as config is, and booleans and lists take
  // their Python spelling.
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
  // The sizes are bytes: each rule is 60 signs and a line feed, and the title line is 32 because
  // its dash takes three bytes in UTF-8.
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
  // Counts the check marks in the whole output. A detection that missed its expected type would
  // carry the warning sign instead, so five marks mean five matches. Stepping by one byte cannot
  // count a mark twice, since a match has to begin at its first byte.
  std::size_t marks = 0;
  for (std::size_t at = out.find("\u2705"); at != std::string::npos; at = out.find("\u2705", at + 1)) ++marks;
  EXPECT_EQ(marks, 5u);
  // The row is checked up to the bar alone, so the rule count and the hash may change with the
  // policy: 14 characters of name, 16 of padding, then the separator.
  EXPECT_NE(out.find("  code_execution                 | "), std::string::npos);
  EXPECT_TRUE(out.ends_with("\n" + rule + "\n  ALL HIVE WARDEN DEMOS PASSED\n" + rule + "\n"));
  EXPECT_TRUE(has_line(run.err, "INFO | oxlan.manager | Hive Warden initialized: demo_node")) << run.err;
  EXPECT_TRUE(has_line(run.err, "INFO | oxlan.manager | Threat broadcast: Killed task: code_execution")) << run.err;
}

// The processes still running whose working folder is (or was) under `folder`: the tasks of an
// orchestrator whose TMPDIR it is, and what they started there.
std::vector<pid_t> demo_processes_working_in(const std::filesystem::path& folder) {
  std::vector<pid_t> found;
  const auto table = proc_info::ProcessTable::scan(proc_info::kSystemProcRoot);
  if (!table) return found;
  for (const auto& [pid, entry] : table->entries()) {
    std::error_code error;
    // Linux appends " (deleted)" to the link's target once the folder is removed, so the prefix
    // test still finds a process that outlived its folder. An error, as for a process that has
    // just gone, skips the entry.
    const std::filesystem::path cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error);
    // The added slash keeps a sibling whose name merely begins like the folder from matching.
    if (!entry.ended() && !error && cwd.string().starts_with(folder.string() + "/")) found.push_back(pid);
  }
  return found;
}

// Ctrl+C and every other signal that would end the program, while a task runs: the task is
// stopped (KILLED, "Interrupted", no threat record), its folder goes, the demonstration ends
// there and says so, and the status is 128 and the signal's number.
TEST(DemoProgramTest, EverySignalThatWouldEndItStopsTheTaskAndRemovesItsFolder) {
  oxlan::testing::WardenWorld world;
  if (!world.context().lookup.find("python3")) GTEST_SKIP() << "python3 is not on PATH (scripts/deps installs it)";
  struct Case {
    int signal;
    int status;
    const char* name;
  };
  // Each status is 128 plus the signal's number on Linux: SIGINT is 2 and gives 130, SIGTERM 15
  // gives 143, SIGHUP 1 gives 129 and SIGUSR1 10 gives 138.
  for (const Case& c : {Case{SIGINT, 130, "SIGINT"}, Case{SIGTERM, 143, "SIGTERM"}, Case{SIGHUP, 129, "SIGHUP"},
                        Case{SIGUSR1, 138, "SIGUSR1"}}) {
    SCOPED_TRACE(c.name);
    // An ignored signal stays ignored across exec, so the program would run on and the expected
    // status could not come.
    if (oxlan::testing::signal_ignored_here(c.signal)) continue;  // inherited as ignored
    const oxlan::testing::TempDir home;
    const oxlan::testing::TempDir tmp;
    common::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    options.stop_leftovers = false;  // what the demonstration leaves stays for the test to see
    options.env_set = {{"HOME", home.path().string()}, {"TMPDIR", tmp.path().string()}, {"NO_COLOR", "1"}};
    oxlan::testing::SignalledRun run({oxlan::testing::built_program("oxlan-module").string(), "hive_warden"}, options);
    ASSERT_TRUE(run.started());
    // The second task, the one that sleeps past its time-out, runs in its folder.
    ASSERT_TRUE(run.wait_for_text("] Policy: code_execution", 2)) << run.output();
    // The policy line is logged before the task's process exists, so the signal waits until some
    // process really works under TMPDIR. Otherwise it could arrive with nothing running to be
    // stopped.
    ASSERT_TRUE(oxlan::testing::eventually([&] {
      static_cast<void>(run.output_now());
      return !demo_processes_working_in(tmp.path()).empty();
    })) << run.output();
    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    const auto ended = run.finish();
    EXPECT_EQ(ended.exit_code, c.status) << ended.out;
    for (const std::string& line : {std::string("  Status: KILLED"), std::string("  Threats: ['Interrupted']"),
                                    "Interrupted by " + std::string(c.name) +
                                        ": the task was stopped with everything it started and its folder removed"}) {
      EXPECT_TRUE(has_line(ended.out, line)) << line << "\n" << ended.out;
    }
    EXPECT_EQ(ended.out.find("Threat broadcast"), std::string::npos) << ended.out;  // an interruption is no threat
    EXPECT_EQ(ended.out.find("ALL HIVE WARDEN DEMOS PASSED"), std::string::npos) << ended.out;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "left in TMPDIR";
    EXPECT_TRUE(oxlan::testing::eventually([&] { return demo_processes_working_in(tmp.path()).empty(); }));
  }
}

}  // namespace
}  // namespace oxlan::hive_warden
