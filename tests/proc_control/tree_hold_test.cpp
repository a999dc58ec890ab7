#include "proc_control/tree_hold.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proc_control/process_tree.hpp"
#include "proc_control/spawn.hpp"
#include "support/process_watch.hpp"
#include "support/test_support.hpp"

namespace oxlan::proc_control {
namespace {

using oxlan::testing::eventually;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;
using proc_info::kSystemProcRoot;

// The processor time of every process of `frozen`, in clock ticks.
std::uint64_t held_cpu(const std::vector<FrozenProcess>& frozen) {
  std::uint64_t ticks = 0;
  for (const FrozenProcess& process : frozen) {
    if (const auto entry = proc_info::read_proc_stat(kSystemProcRoot, process.pid))
      ticks += entry->utime + entry->stime;
  }
  return ticks;
}

class TreeHoldTest : public ::testing::TestWithParam<HoldMeans> {};

// A held tree stays stopped, whatever sends it SIGCONT: its own timer (every 20 ms, to a process
// of two busy threads) and another process (every 10 ms, to each member); let go, it runs again;
// held again, it is killed where it stands.
TEST_P(TreeHoldTest, AHeldTreeStaysStoppedWhateverSendsItSigcont) {
  const std::unique_ptr<TreeHold> hold = make_tree_hold(GetParam(), kSystemProcRoot);
  if (const common::Expected<void> usable = hold->hold({}); !usable) GTEST_SKIP() << usable.error();
  EXPECT_EQ(hold->means(), GetParam());
  TempDir dir;
  const std::string pids = (dir / "pids").string();
  auto agent = start_process({OXLAN_TEST_AGENT, pids, "1", "0", "60", "sigcont-timer"}, {}, kSystemProcRoot);
  ASSERT_TRUE(agent.ok()) << agent.error();
  ASSERT_TRUE(eventually([&] { return slurp(dir / "pids").find("ready") != std::string::npos; }));

  const auto frozen = freeze_tree(agent->pid(), kSystemProcRoot);
  ASSERT_TRUE(frozen.ok()) << frozen.error();
  ASSERT_EQ(frozen->size(), 2u);
  const common::Expected<void> held = hold->hold(*frozen);
  ASSERT_TRUE(held.ok()) << held.error();
  const std::uint64_t before = held_cpu(*frozen);
  for (int round = 0; round < 40; ++round) {
    for (const FrozenProcess& process : *frozen) ::kill(process.pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(held_cpu(*frozen), before);
  EXPECT_EQ(hold->broken(*frozen), std::nullopt);

  hold->release(*frozen);
  EXPECT_TRUE(resume_frozen(*frozen, kSystemProcRoot));
  EXPECT_TRUE(eventually([&] { return held_cpu(*frozen) > before; }));

  const auto again = freeze_tree(agent->pid(), kSystemProcRoot);
  ASSERT_TRUE(again.ok() && !again->empty());
  ASSERT_TRUE(hold->hold(*again).ok());
  hold->kill_held();
  EXPECT_EQ(agent->wait_for(std::chrono::seconds(20)), -SIGKILL);
  EXPECT_TRUE(eventually([&] {
    const auto child = proc_info::read_proc_stat(kSystemProcRoot, again->back().pid);
    return !child || child->zombie() || child->start_time != again->back().start_time;
  }));
}

INSTANTIATE_TEST_SUITE_P(EveryMeans, TreeHoldTest,
                         ::testing::Values(HoldMeans::kPtrace, HoldMeans::kCgroup2, HoldMeans::kFreezer),
                         [](const ::testing::TestParamInfo<HoldMeans>& info) {
                           return std::string(to_string(info.param));
                         });

// A process that someone else traces cannot be held by a ptrace stop: the hold says so, naming
// it, rather than let it run.
TEST(TreeHoldPtraceTest, AProcessTracedBySomeoneElseIsNoHold) {
  const pid_t traced = ::fork();
  if (traced == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    for (;;) ::pause();
  }
  ASSERT_GT(traced, 0);
  ASSERT_TRUE(eventually([&] { return proc_info::read_proc_stat(kSystemProcRoot, traced).has_value(); }));
  const auto entry = proc_info::read_proc_stat(kSystemProcRoot, traced);
  const std::unique_ptr<TreeHold> hold = make_tree_hold(HoldMeans::kPtrace, kSystemProcRoot);
  const common::Expected<void> held = hold->hold({{traced, entry->start_time}});
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(), "cannot hold process " + std::to_string(traced) + ": Operation not permitted");
  ::kill(traced, SIGKILL);
  ::waitpid(traced, nullptr, 0);
}

}  // namespace
}  // namespace oxlan::proc_control
