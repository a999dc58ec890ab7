/*
 * Checks which processes may be stopped or killed and how the outcome is reported, first on the
 * two target controls directly and then through a sensor poll. The tree control works on real
 * processes under /proc, while the taskkill control is driven by a fake launcher and a recording
 * callback. The last test starts a real shell tree, feeds the sensor scripted usage readings and
 * watches the tree disappear after one KILL verdict.
 */
#include "sensor/target_control.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "common/process.hpp"
#include "proc_control/signals.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/process_table.hpp"
#include "sensor/sensor_v2.hpp"
#include "sensor_fakes.hpp"
#include "support/process_watch.hpp"

namespace oxlan::sensor {
namespace {

using oxlan::testing::eventually;
using oxlan::testing::live_members;
using testing::ScriptedMonitor;
using testing::World;

TEST(TreeTargetControl, RefusesInitThisProgramAndItsAncestors) {
  const auto control = tree_target_control("/proc");
  for (const int pid : {-1, 0, 1, static_cast<int>(::getpid()), static_cast<int>(::getppid())}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(control->kill_tree(pid), ControlOutcome::kRefused);
    EXPECT_EQ(control->stop_tree(pid), ControlOutcome::kRefused);
  }
  EXPECT_TRUE(refused_target(::getpid(), "/proc"));
  EXPECT_TRUE(refused_target(::getppid(), "/proc"));
  // An empty proc root still leaves the program's own pid refused, so that check does not depend
  // on reading the process table.
  EXPECT_TRUE(refused_target(::getpid(), {}));
  // Pid 2 is only judged here, not signalled; the refusal of low pids ends at 1.
  EXPECT_FALSE(refused_target(2, "/proc"));
}

TEST(TreeTargetControl, AProcessThatEndedIsReportedGone) {
  auto child = proc_control::start_process({"/bin/sh", "-c", "exit 0"}, {}, "/proc");
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pid = child->pid();
  // The wait reaps the child, which takes its entry out of /proc; unreaped, it would linger there
  // as a zombie.
  EXPECT_EQ(child->wait(), 0);
  const auto control = tree_target_control("/proc");
  EXPECT_EQ(control->kill_tree(pid), ControlOutcome::kNoSuchProcess);
  EXPECT_EQ(control->stop_tree(pid), ControlOutcome::kNoSuchProcess);
}

TEST(TaskkillTargetControl, EndsTheTreeThroughTaskkillAndSuspendsThroughTheNativeRoutine) {
  oxlan::testing::FakeLauncher launcher;
  launcher.answer("taskkill", oxlan::testing::exited(0));
  std::vector<int> suspended;
  const auto control = taskkill_target_control(launcher, [&](int pid) {
    suspended.push_back(pid);
    return pid == 4242;
  });
  EXPECT_EQ(control->kill_tree(4242), ControlOutcome::kDone);
  EXPECT_EQ(control->kill_tree(::getpid()), ControlOutcome::kRefused);
  EXPECT_EQ(control->stop_tree(4242), ControlOutcome::kDone);
  EXPECT_EQ(control->stop_tree(4343), ControlOutcome::kFailed);
  EXPECT_EQ(control->stop_tree(::getpid()), ControlOutcome::kRefused);
  // The program's own pid is absent from the list, so the refusal comes before the suspend routine
  // is called. In the same way only one of the two kill requests reached the launcher.
  EXPECT_EQ(suspended, (std::vector<int>{4242, 4343}));
  ASSERT_EQ(launcher.calls.size(), 1u);
  EXPECT_EQ(launcher.calls[0].argv, (std::vector<std::string>{"taskkill", "/F", "/T", "/PID", "4242"}));
  EXPECT_EQ(launcher.calls[0].options.timeout, std::chrono::milliseconds(5000));

  oxlan::testing::FakeLauncher missing;  // no taskkill at all
  EXPECT_EQ(taskkill_target_control(missing)->kill_tree(4242), ControlOutcome::kFailed);
  // No suspend routine is passed here, so stopping has nothing to call and reports failure.
  EXPECT_EQ(taskkill_target_control(missing)->stop_tree(4242), ControlOutcome::kFailed);
}

// A KILL verdict from a real poll ends a real tree: members that started sessions of their
// own and one that left the tree but stayed in its group included.
TEST(SensorKill, ALiveTreeIsGoneAfterAKillVerdict) {
  // Five processes join the root shell: the inner shell, the setsid shell, its two sleeps, and the
  // sleep orphaned when its subshell exits.
  auto child = proc_control::start_process(
      {"/bin/sh", "-c",
       "sh -c 'setsid sh -c \"sleep 300 & setsid sleep 300 & wait\" & wait' & (sleep 300 &) ; echo ready; wait"},
      {}, "/proc");
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t root = child->pid();
  ASSERT_TRUE(eventually([&] { return live_members(root).size() == 5; }));
  // Taken before the kill, because the links between the processes are gone once they die.
  const std::set<pid_t> members = live_members(root);

  World world;
  const common::Context context = world.context("/proc");
  ScriptedMonitor monitor(context);
  monitor.usage = {0.0, 3.0};
  auto policy = std::make_shared<Policy>("kill on memory", "");
  policy->rules = {rule_forge::BehavioralRule(SyscallCategory::MEMORY_MAP, ".", Verdict::KILL, "kill")};
  SensorOptions options;
  options.policy = policy;
  notifications::NotificationManager silent({}, {}, {}, world.clock);  // no channel: alerts go nowhere
  options.alerts = &silent;
  OxlanSensorV2 sensor(monitor, context, options);
  int told = 0;
  sensor.on_kill = [&](int, const std::string&, const PolicyDecision&) { ++told; };

  const auto polled = sensor.poll_once(root);
  ASSERT_TRUE(polled.ok()) << polled.error();
  EXPECT_EQ(polled->verdict, Verdict::KILL);
  EXPECT_EQ(told, 1);
  // A death by signal comes back as the negative signal number.
  EXPECT_EQ(child->wait(), -SIGKILL);
  for (const pid_t pid : members) {
    SCOPED_TRACE(pid);
    // Polled, because these are not children of the test and whoever adopts them may reap them a
    // little later.
    EXPECT_TRUE(eventually([&] { return !proc_control::process_alive(pid, "/proc"); }));
  }
  EXPECT_TRUE(world.containers.calls.empty());
}

}  // namespace
}  // namespace oxlan::sensor
