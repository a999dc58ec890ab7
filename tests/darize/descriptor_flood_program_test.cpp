// `oxlan darize run` against an agent that floods its watch with descriptors, on two processors
// shared with busy processes (as on any busy machine): every descriptor that stays open while
// the agent opens and closes thousands of others around it is still judged.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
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

// Sixteen thousand files a round, opened and handed at once to a worker the agent forks, which
// holds them while the run looks at it and then ends; from the eighth round a thread of the worker
// holds /etc/passwd above them all. Each round goes on once the run has judged a file the worker
// opened after /etc/passwd (a look that found all it held): the look that finds a worker reads
// every one of its descriptors, /etc/passwd (a KILL of the policy) included, while the first hold
// lasts. The agent and the run on two processors shared with four busy processes.
TEST(DescriptorFloodProgramTest, AFileHeldAmidAFloodOfNewDescriptorsIsJudgedOnALoadedMachine) {
  constexpr int kFiles = 16000;
  constexpr int kRounds = 9;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 19600) GTEST_SKIP() << "descriptor limit too low";
  const TempDir home;
  const fs::path pids_file = home / "agent-pids";
  const std::string folder = pids_file.string() + ".flood";
  const cpu_set_t processors = two_processors();
  const BusyLoops busy(processors, 4);
  const PinnedStarts pinned(processors);
  ASSERT_TRUE(pinned.pinned());
  common::ProcessOptions options = loaded_agent_run_options(home);
  // The agent is told each time the run has judged the mark of a round.
  std::string output;
  std::size_t scanned = 0;
  int told = 0;
  const auto awaited = [&] { return "  [DENY]  File access: " + folder + "/mark." + std::to_string(told + 1) + "\n"; };
  options.on_output = [&](std::string_view chunk) {
    output.append(chunk);
    for (std::string line = awaited(); told < kRounds; line = awaited()) {
      const std::size_t found = output.find(line, scanned);
      if (found == std::string::npos) {
        // A line may come in two chunks: the next search starts where this one's last line did.
        const std::size_t last_line = output.rfind('\n');
        scanned = last_line == std::string::npos ? 0 : last_line + 1;
        break;
      }
      scanned = found + line.size();
      ++told;
      const std::vector<std::string> pids = common::text::split(slurp(pids_file), "\n");
      ASSERT_FALSE(pids.empty());
      ::kill(std::stoi(pids.front()), SIGUSR1);
    }
  };
  // The time-out bounds a run whose agent waits in vain: its rounds take a few seconds each on two
  // loaded processors.
  const common::ProcessResult run = proc_control::run_process(
      {built_program("oxlan").string(), "darize", "run", "--timeout", "150", "--policy", "code_execution", "python3",
       pids_file.string(), "0", "0", "0", "flood:" + std::to_string(kFiles) + ":" + std::to_string(kRounds)},
      options, proc_info::kSystemProcRoot);
  const std::string holds = slurp(fs::path(pids_file.string() + ".passwd"));
  // What the run said, but for the flood's own files.
  std::string said;
  for (const std::string& line : common::text::split(output, "\n")) {
    const std::size_t file = line.find(folder + "/");
    if (file == std::string::npos || line.find("/mark.", file) != std::string::npos) said += line + "\n";
  }
  EXPECT_TRUE(has_line(output, "  [KILL]  File access: /etc/passwd")) << holds << said;
  EXPECT_TRUE(has_line(output, "  Status:      KILLED")) << said;
  // Judged at the look that found it, which judged the mark of the eighth round: no later look
  // came to the ninth.
  EXPECT_TRUE(holds.starts_with("open 8\n")) << holds << said;
  EXPECT_EQ(output.find(folder + "/mark.9"), std::string::npos) << holds << said;
  // Blind to nothing: a busy machine may keep its looks apart for longer than their pace, which the
  // run names, and that alone.
  std::string degraded;
  for (const std::string& line : common::text::split(said, "\n")) {
    if (line.find("[DEGRADED]") != std::string::npos && !line.ends_with(" between two looks)")) degraded += line;
  }
  EXPECT_EQ(degraded, "") << said;
}

}  // namespace
}  // namespace oxlan::darize
