// Containment against live process trees (state "T" in /proc while frozen) and the docker
// stand-in of tests/fakes run as a real program.

#include <gtest/gtest.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "proc_control/process_tree.hpp"
#include "proc_control/spawn.hpp"
#include "proc_control/system_world.hpp"
#include "quarantine/manager.hpp"
#include "quarantine_fakes.hpp"
#include "support/process_watch.hpp"
#include "support/sleep_tree.hpp"

namespace oxlan::quarantine {
namespace {

using oxlan::testing::eventually;
using oxlan::testing::live_members;
using oxlan::testing::process_ended;
using oxlan::testing::SleepTree;
using testing::ManagerBench;

char process_state(pid_t pid) {
  const auto entry = proc_info::read_proc_stat(proc_info::kSystemProcRoot, pid);
  return entry ? entry->state : '?';
}

// Whether `pid` has taken its stop, or waits in vfork (as a shell starting a command does) for a
// child among `members` that has: it runs nothing before that child execs or ends, and a stopped
// child does neither, so its own stop comes only once the tree is let go.
bool held_stopped(pid_t pid, const std::set<pid_t>& members) {
  const char state = process_state(pid);
  if (state == 'T') return true;
  if (state != 'D') return false;
  return std::any_of(members.begin(), members.end(), [pid](pid_t child) {
    const auto entry = proc_info::read_proc_stat(proc_info::kSystemProcRoot, child);
    return entry && entry->parent == pid && entry->state == 'T' && ::syscall(SYS_kcmp, pid, child, KCMP_VM, 0, 0) == 0;
  });
}

// "pid state" of `root` and every live member below it, for a failure's message.
std::string states_of(pid_t root) {
  std::string shown = std::to_string(root) + " " + process_state(root);
  for (const pid_t member : live_members(root)) shown += ", " + std::to_string(member) + " " + process_state(member);
  return shown;
}

bool all_in_state(const std::vector<pid_t>& pids, bool stopped) {
  for (const pid_t pid : pids) {
    if ((process_state(pid) == 'T') != stopped) return false;
  }
  return true;
}

// A tree that the monitor reports with its children, held for review: spawning plus a
// confident trigger is 0.3.
std::shared_ptr<QuarantineEntry> hold_tree(ManagerBench& bench, const SleepTree& tree) {
  sensor::Observation seen;
  for (std::size_t i = 1; i < tree.pids().size(); ++i)
    seen.descendants.push_back({tree.pids()[i], tree.root(), "sleep"});
  bench.monitor->seen[tree.root()] = seen;
  return bench.manager().freeze(std::to_string(tree.root()), "policy_violation", "", 0.95, tree.root());
}

TEST(QuarantineContainment, ABareProcessTreeIsFrozenWholeAndResumedWhole) {
  ManagerBench bench;
  bench.facility = nullptr;                       // the running system's facility
  bench.world.containers.command_present = true;  // there, and never asked about a bare process
  QuarantineManager& manager = bench.manager();
  const SleepTree tree({-1, 0, 0, 1});
  const auto entry = hold_tree(bench, tree);

  EXPECT_TRUE(entry->containment_effective);
  EXPECT_TRUE(eventually([&] { return all_in_state(tree.pids(), true); }));
  ASSERT_TRUE(entry->snapshot);
  EXPECT_TRUE(entry->snapshot->inspection_effective);
  EXPECT_EQ(entry->snapshot->pid, tree.root());
  EXPECT_EQ(entry->snapshot->process_name, "sleep");
  EXPECT_EQ(entry->snapshot->command_line, "sleep 600");
  EXPECT_GT(entry->snapshot->memory_mb, 0.0);
  EXPECT_LT(entry->snapshot->memory_mb, 1024.0) << "megabytes";
  EXPECT_EQ(entry->snapshot->suspicious_syscalls.size(), 3u);
  EXPECT_EQ(entry->state, QuarantineState::AWAITING_DECISION);
  EXPECT_TRUE(bench.docker_calls().empty());

  EXPECT_TRUE(manager.manual_release(entry->quarantine_id));
  EXPECT_EQ(entry->state, QuarantineState::RELEASED);
  EXPECT_TRUE(all_in_state(tree.pids(), false));
}

TEST(QuarantineContainment, TwoCasesOnOneTreeShareTheHoldAndItResumesWhenNeitherHoldsIt) {
  ManagerBench bench;
  bench.facility = nullptr;
  QuarantineManager& manager = bench.manager();
  const SleepTree tree({-1, 0, 1, 0});
  const std::vector<pid_t> below_child = {tree.pids()[1], tree.pids()[2]};
  const std::vector<pid_t> rest = {tree.pids()[0], tree.pids()[3]};

  // One poll's two QUARANTINE events on the same tree, and a third case on a part of it.
  const auto first = hold_tree(bench, tree);
  const auto second = hold_tree(bench, tree);
  sensor::Observation part_seen;
  part_seen.descendants.push_back({below_child[1], below_child[0], "sleep"});
  bench.monitor->seen[below_child[0]] = part_seen;
  const auto part = manager.freeze(std::to_string(below_child[0]), "policy_violation", "", 0.95, below_child[0]);
  for (const auto& entry : {first, second, part}) {
    ASSERT_TRUE(entry->containment_effective);
    ASSERT_EQ(entry->state, QuarantineState::AWAITING_DECISION);
  }
  ASSERT_TRUE(all_in_state(tree.pids(), true));

  EXPECT_TRUE(manager.manual_release(first->quarantine_id));
  EXPECT_EQ(first->state, QuarantineState::RELEASED);
  EXPECT_TRUE(all_in_state(tree.pids(), true)) << "the second case still holds the whole tree";

  EXPECT_TRUE(manager.manual_release(second->quarantine_id));
  EXPECT_TRUE(eventually([&] { return all_in_state(rest, false); }));
  EXPECT_TRUE(all_in_state(below_child, true)) << "the third case still holds its part";

  EXPECT_TRUE(manager.manual_release(part->quarantine_id));
  EXPECT_TRUE(eventually([&] { return all_in_state(tree.pids(), false); }));
  EXPECT_EQ(manager.counters().total_released, 3);
}

TEST(QuarantineContainment, AKillEndsTheWholeTreeEvenAMemberResumedBehindItsBack) {
  ManagerBench bench;
  bench.facility = nullptr;
  const SleepTree tree({-1, 0, 1, 1});
  const auto entry = hold_tree(bench, tree);
  ASSERT_TRUE(entry->containment_effective);
  ASSERT_TRUE(eventually([&] { return all_in_state(tree.pids(), true); }));

  // Someone resumes one member behind the quarantine's back; the kill freezes again first.
  ASSERT_EQ(::kill(tree.pids()[1], SIGCONT), 0);
  EXPECT_TRUE(bench.manager().manual_kill(entry->quarantine_id, "alice"));
  EXPECT_EQ(entry->state, QuarantineState::KILLED);
  EXPECT_TRUE(eventually([&] { return live_members(tree.root()).empty() && process_ended(tree.root()); }));
  EXPECT_EQ(bench.manager().counters().total_killed, 1);
}

TEST(QuarantineContainment, ARealInspectionSeesWhatTheTreeHoldsAndKillsItAutomatically) {
  const oxlan::testing::TempDir files;
  std::filesystem::create_directories(files / "etc");
  const auto secret = files.write("etc/shadow", "root:*:1:0:99999:7:::\n");
  ManagerBench bench;
  bench.facility = nullptr;  // the running system's facility and monitor
  bench.monitor = nullptr;
  const SleepTree tree({-1, 0}, {secret.string()});
  const auto entry = bench.manager().freeze(std::to_string(tree.root()), "r", "", 0.95, tree.root());

  ASSERT_TRUE(entry->snapshot);
  const ForensicSnapshot& snapshot = *entry->snapshot;
  EXPECT_TRUE(snapshot.inspection_effective);
  EXPECT_EQ(std::count(snapshot.open_files.begin(), snapshot.open_files.end(), secret.string()), 2);
  EXPECT_EQ(snapshot.suspicious_syscalls,
            (std::vector<std::string>{"clone(pid=" + std::to_string(tree.pids()[1]) + ")"}));
  EXPECT_GE(snapshot.risk_score, QuarantineManager::AUTO_KILL_THRESHOLD);
  EXPECT_EQ(entry->decision, QuarantineDecision::AUTO_KILL);
  EXPECT_EQ(entry->state, QuarantineState::KILLED);
  EXPECT_TRUE(eventually([&] { return live_members(tree.root()).empty() && process_ended(tree.root()); }));
}

TEST(QuarantineContainment, AForkingShellIsHeldAndKilledWithEverythingItStarted) {
  ManagerBench bench;
  common::ProcessOptions options;
  options.new_session = true;
  options.capture_stdout = options.capture_stderr = false;
  auto shell = proc_control::start_process({"/bin/sh", "-c", "while :; do sleep 600 & sleep 0.01; done"}, options,
                                           proc_info::kSystemProcRoot);
  ASSERT_TRUE(shell);
  const pid_t root = shell->pid();
  ASSERT_TRUE(eventually([&] { return live_members(root).size() >= 3; }));
  const auto entry = bench.manager().freeze(std::to_string(root), "r", "", 0.95, root);
  ASSERT_TRUE(entry->containment_effective);
  // Each takes its stop as it next leaves the kernel, which on a busy machine may be a while.
  const auto held = [&] {
    std::set<pid_t> members = live_members(root);
    members.insert(root);
    return std::all_of(members.begin(), members.end(), [&](pid_t member) { return held_stopped(member, members); });
  };
  EXPECT_TRUE(eventually(held)) << states_of(root);

  EXPECT_TRUE(bench.manager().manual_kill(entry->quarantine_id));
  EXPECT_TRUE(eventually([&] { return live_members(root).empty(); }));
  EXPECT_TRUE(shell->wait_for(std::chrono::seconds(20)).has_value());
}

TEST(QuarantineContainment, NeverThisProgramNorInitAndNeverAStrangerUnderAReusedPid) {
  ManagerBench bench;
  for (const int pid : {1, static_cast<int>(::getpid())}) {
    SCOPED_TRACE(pid);
    const auto entry = bench.manager().freeze(std::to_string(pid), "r", "", 0.5, pid);
    EXPECT_FALSE(entry->containment_effective);
    EXPECT_FALSE(entry->snapshot->inspection_effective);
    EXPECT_TRUE(bench.manager().manual_kill(entry->quarantine_id)) << "nothing to act on: the case closes";
    EXPECT_EQ(entry->state, QuarantineState::AWAITING_DECISION);
  }

  // A hold whose start time is not the living process's: that pid now names someone else.
  const SleepTree stranger({-1});
  const auto seen = proc_info::read_proc_stat(proc_info::kSystemProcRoot, stranger.root());
  ASSERT_TRUE(seen);
  TargetHold hold;
  hold.root_start = seen->start_time + 1;
  EXPECT_EQ(bench.manager()._kill_container(std::to_string(stranger.root()), stranger.root(), hold),
            ContainmentOutcome::kAbsent);
  EXPECT_NE(process_state(stranger.root()), 'T');
  EXPECT_FALSE(process_ended(stranger.root()));
}

TEST(QuarantineContainment, AProcessThatIsGoneClosesItsCase) {
  ManagerBench bench;
  auto child = proc_control::start_process({"/bin/sh", "-c", "exit 0"}, {}, proc_info::kSystemProcRoot);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  ASSERT_EQ(child->wait(), 0);
  const auto entry = bench.manager().freeze(std::to_string(pid), "r", "", 0.5, pid);
  EXPECT_FALSE(entry->containment_effective);
  EXPECT_TRUE(bench.manager().manual_kill(entry->quarantine_id));
  EXPECT_EQ(bench.manager().find(entry->quarantine_id), nullptr);
}

TEST(QuarantineContainment, AListingWithoutFiguresLeavesTheFactsToTheFacility) {
  // A live process named by a container listing that answered but gave no usable figures: the
  // facility is asked about it all the same.
  for (const std::string row : {"", "\n812 abc 1.5 bash bash x", "\n812 12.5"}) {
    SCOPED_TRACE(row);
    ManagerBench bench;
    const SleepTree target({-1});
    bench.world.containers.command_present = true;
    bench.world.containers.answer("top", oxlan::testing::exited(0, "PID %CPU RSS COMMAND COMMAND" + row));
    bench.facility->facts[target.root()] = {{target.root(), "agent", {"agent", "--fast"}}, 42.0, 2 * 1048576};
    const auto entry = bench.manager().freeze("web_1", "r", "", 0.5, target.root());

    ASSERT_TRUE(entry->snapshot);
    const ForensicSnapshot& snapshot = *entry->snapshot;
    EXPECT_TRUE(snapshot.inspection_effective);
    EXPECT_EQ(snapshot.pid, target.root());
    EXPECT_EQ(snapshot.process_name, "agent");
    EXPECT_EQ(snapshot.command_line, "agent --fast");
    EXPECT_EQ(snapshot.cpu_percent, 42.0);
    EXPECT_EQ(snapshot.memory_mb, 2.0);
    EXPECT_EQ(bench.facility->intervals, std::vector<double>{0.0});
  }
}

TEST(QuarantineContainment, TheDockerCommandLineGetsIdsAfterDoubleDash) {
  const oxlan::testing::TempDir files;
  const auto recorded = files / "args";
  const oxlan::testing::ScopedEnv args("FAKE_DOCKER_ARGS", recorded.string());
  const oxlan::testing::ScopedEnv top("FAKE_DOCKER_STDOUT_top",
                                      "PID %CPU RSS COMMAND COMMAND\n4321 1.0 2048 node node app.js");
  // The launcher finds `docker` on the search path: the stand-in's folder comes first.
  const char* const search_path = std::getenv("PATH");
  const oxlan::testing::ScopedEnv path(
      "PATH", oxlan::testing::fake_program("docker").parent_path().string() + ":" + (search_path ? search_path : ""));
  ManagerBench bench;
  proc_control::SystemProcessLauncher launcher{bench.world.proc};
  oxlan::testing::FakeLookup lookup;
  lookup.add("docker", oxlan::testing::fake_program("docker"));
  proc_control::DockerEngine engine(launcher, lookup);
  common::Context context{
      launcher,        lookup, engine, bench.world.clock, bench.world.environment, common::UserPaths(bench.home.path()),
      bench.world.proc};
  QuarantineOptions options;
  options.monitor = bench.monitor;
  options.alerts = &bench.alerts.manager;
  QuarantineManager manager(context, std::move(options));

  const auto entry = manager.freeze("web_1", "r");
  EXPECT_TRUE(entry->containment_effective);
  EXPECT_EQ(entry->snapshot->pid, 4321);
  EXPECT_EQ(entry->snapshot->memory_mb, 2.0);
  EXPECT_EQ(entry->snapshot->command_line, "node app.js");
  // Nothing alarming in the listing: released, by undoing the pause.
  EXPECT_EQ(entry->state, QuarantineState::RELEASED);
  EXPECT_EQ(oxlan::testing::slurp(recorded),
            "pause -- web_1\ntop -- web_1 -eo pid,pcpu,rss,comm,args\nunpause -- web_1\n");
}

}  // namespace
}  // namespace oxlan::quarantine
