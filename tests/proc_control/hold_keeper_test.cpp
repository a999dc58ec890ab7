// The keeper of a run's cgroup while a run goes on beside it: this program is then a subreaper,
// and the keeper, whose parent ends, comes back to it. It is none of the run's (the run neither
// names it among its roots nor ends it with its own processes), and it is reaped with its hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "proc_control/spawn.hpp"
#include "proc_control/tree_hold.hpp"
#include "proc_info/process_table.hpp"
#include "support/process_watch.hpp"

namespace oxlan::proc_control {
namespace {

using proc_info::kSystemProcRoot;

// This program's children named "oxlan-keeper", with their start times.
std::vector<FrozenProcess> keepers_below_us() {
  std::vector<FrozenProcess> found;
  for (const pid_t child : proc_info::listed_children(kSystemProcRoot, ::getpid()).value_or(std::vector<pid_t>{})) {
    const auto entry = proc_info::read_proc_stat(kSystemProcRoot, child);
    if (entry && entry->name == "oxlan-keeper") found.push_back({child, entry->start_time});
  }
  return found;
}

TEST(HoldKeeperTest, AKeeperThatComesBackWhileARunGoesOnIsNoneOfTheRunsAndIsReapedWithItsHold) {
  std::string why;
  if (!make_cgroup_hold(kSystemProcRoot, &why)) GTEST_SKIP() << "no cgroup may be made here: " << why;
  ASSERT_TRUE(keepers_below_us().empty());
  // A run goes on: this program is a subreaper until it ends.
  common::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  common::Expected<common::Subprocess> run = start_process({"sleep", "60"}, options, kSystemProcRoot);
  ASSERT_TRUE(run.ok()) << run.error();
  std::unique_ptr<TreeHold> hold = make_cgroup_hold(kSystemProcRoot, &why);
  ASSERT_TRUE(hold) << why;
  const std::vector<FrozenProcess> keepers = keepers_below_us();
  ASSERT_EQ(keepers.size(), 1u) << "the keeper did not come back to this program";
  const FrozenProcess keeper = keepers.front();
  EXPECT_TRUE(kept_out_of_runs(keeper.pid, keeper.start_time));
  const std::vector<pid_t> roots = run->process_roots();
  EXPECT_EQ(std::count(roots.begin(), roots.end(), keeper.pid), 0);
  // The run's end ends its own processes, not the keeper.
  EXPECT_EQ(run->stop_everything(), std::optional<std::size_t>(0));
  run->finish();
  const auto alive = proc_info::read_proc_stat(kSystemProcRoot, keeper.pid);
  ASSERT_TRUE(alive && alive->start_time == keeper.start_time && !alive->ended());
  EXPECT_TRUE(hold->hold({}).ok());
  hold.reset();
  // Ended with its hold, and reaped: no child of ours is left of it.
  const auto after = proc_info::read_proc_stat(kSystemProcRoot, keeper.pid);
  EXPECT_FALSE(after && after->start_time == keeper.start_time) << "the keeper was left unreaped";
  EXPECT_FALSE(kept_out_of_runs(keeper.pid, keeper.start_time));
  EXPECT_TRUE(keepers_below_us().empty());
}

}  // namespace
}  // namespace oxlan::proc_control
