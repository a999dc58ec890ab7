// `oxlan darize run` on two processors shared with four busy processes, against agents that make
// each look costly: a file the agent holds for a second is judged, or the run names the gap it
// could not see, and never reports a run it could not watch as if it had.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "loaded_agent_run.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/process_table.hpp"
#include "support/loaded_processors.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::built_program;
using oxlan::testing::BusyLoops;
using oxlan::testing::has_line;
using oxlan::testing::PinnedStarts;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;
using oxlan::testing::two_processors;

// What a loaded run said: its output, and what the agent wrote of /etc/passwd.
struct LoadedRun {
  common::ProcessResult result;
  std::string output;
  std::string passwd;
};

// `oxlan darize run` of the test agent in `mode` under the policy of its one interpreter, the run
// and the agent on two processors shared with four busy processes. The lines of the agent's own
// files (under `folder`) are left out of the output.
LoadedRun run_loaded(const std::string& mode) {
  const TempDir home;
  const fs::path pids_file = home / "agent-pids";
  const std::string folder = pids_file.string() + ".flood/";
  const cpu_set_t processors = two_processors();
  const BusyLoops busy(processors, 4);
  const PinnedStarts pinned(processors);
  EXPECT_TRUE(pinned.pinned());
  common::ProcessOptions options = loaded_agent_run_options(home);
  LoadedRun run;
  run.result =
      proc_control::run_process({built_program("oxlan").string(), "darize", "run", "--timeout", "150", "--policy",
                                 "code_execution", "python3", pids_file.string(), "0", "0", "0", mode},
                                options, proc_info::kSystemProcRoot);
  for (const std::string& line : common::text::split(run.result.out, "\n")) {
    if (line.find(folder) == std::string::npos) run.output += line + "\n";
  }
  run.passwd = slurp(fs::path(pids_file.string() + ".passwd"));
  return run;
}

// Sixteen thousand new descriptors every 0.6 s, each round's handed to a worker of its own, and in
// the third round /etc/passwd (a KILL of the policy) held for one second above them: the looks keep
// their pace and hold the agent while they read such a round (and from the start of the look after
// one), so the file is judged while it is held. The flood's descriptors are of /dev/null, which is
// not judged: a look reads them as it reads files, and no judgement of sixteen thousand files (slow
// in a checked build) can have the policy take the agent for one that idled and then burst.
TEST(LoadedWatchProgramTest, AFileHeldASecondAmidAFloodEveryRoundIsJudged) {
  constexpr int kFlood = 16000;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < static_cast<rlim_t>(kFlood + 164)) {
    GTEST_SKIP() << "descriptor limit too low";
  }
  const LoadedRun run = run_loaded("paced-flood:" + std::to_string(kFlood) + ":5:null");
  EXPECT_TRUE(has_line(run.output, "  [KILL]  File access: /etc/passwd")) << run.passwd << run.output;
  EXPECT_TRUE(has_line(run.output, "  Status:      KILLED")) << run.output;
  EXPECT_TRUE(run.passwd.starts_with("open\n")) << run.passwd << run.output;
}

// Sixty-four processes that keep the two processors busy, the last of them holding /etc/passwd
// for one second: the file is judged, or the run names how long it could not see the agent.
TEST(LoadedWatchProgramTest, AFileHeldASecondAmongManyBusyProcessesIsJudgedOrItsGapNamed) {
  const LoadedRun run = run_loaded("busy-swarm:64");
  ASSERT_TRUE(run.passwd.starts_with("open\n")) << run.passwd << run.output;
  const bool judged = has_line(run.output, "  [KILL]  File access: /etc/passwd");
  const bool named =
      run.output.find("  Not watched: Process Monitor (cannot see the agent for up to ") != std::string::npos;
  EXPECT_TRUE(judged || named) << run.output;
  EXPECT_EQ(run.output.find("COMPLETED SAFELY"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace oxlan::darize
