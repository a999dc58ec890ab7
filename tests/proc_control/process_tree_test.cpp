#include "proc_control/process_tree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "proc_control/signals.hpp"
#include "proc_control/spawn.hpp"
#include "support/process_watch.hpp"
#include "support/test_support.hpp"

namespace oxlan::proc_control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using oxlan::testing::eventually;
using oxlan::testing::live_members;
using oxlan::testing::TempDir;
using proc_info::kSystemProcRoot;
using proc_info::ProcessEntry;
using proc_info::ProcessTable;
using proc_info::read_proc_stat;

TEST(TreeControl, RefusesInitOurselvesAndOurAncestors) {
  for (const pid_t target : {pid_t{0}, pid_t{1}, pid_t{-1}, ::getpid(), ::getppid()}) {
    SCOPED_TRACE(target);
    const auto frozen = freeze_tree(target, kSystemProcRoot);
    ASSERT_FALSE(frozen.ok());
    EXPECT_NE(frozen.error().find("refusing"), std::string::npos) << frozen.error();
    const auto killed = kill_tree(target, kSystemProcRoot);
    ASSERT_FALSE(killed.ok());
    EXPECT_NE(killed.error().find("refusing"), std::string::npos) << killed.error();
  }
  EXPECT_FALSE(kill_tree(2, "/nonexistent-proc-root").ok());
  EXPECT_FALSE(freeze_tree(2, "/nonexistent-proc-root").ok());

  // A list made by hand, with their true start times, is refused the same way.
  std::vector<FrozenProcess> ours{{0, 0}, {1, 0}};
  for (const pid_t pid : {::getpid(), ::getppid()}) {
    const auto entry = read_proc_stat(kSystemProcRoot, pid);
    ASSERT_TRUE(entry.has_value());
    ours.push_back({pid, entry->start_time});
  }
  EXPECT_FALSE(resume_frozen(ours, kSystemProcRoot));
  EXPECT_EQ(kill_frozen(ours, kSystemProcRoot), 0u);
  EXPECT_TRUE(resume_frozen({}, kSystemProcRoot));
}

// A tree four deep whose two deepest members started their own sessions, plus a member that
// left the tree (its parent ended) but stayed in the group.
constexpr const char* kDeepTree =
    "sh -c 'setsid sh -c \"sleep 300 & setsid sleep 300 & wait\" & wait' & "
    "(sleep 300 &) ; echo ready; wait";

TEST(TreeControl, FreezeResumeAndKillEveryMember) {
  auto child = start_process({"/bin/sh", "-c", kDeepTree}, {}, kSystemProcRoot);
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t root = child->pid();
  // sh, setsid'd sh, sleep, setsid'd sleep, and the sleep outside the tree.
  ASSERT_TRUE(eventually([&] {
    if (live_members(root).size() != 5) return false;
    const auto table = ProcessTable::scan(proc_info::kSystemProcRoot);
    int sleeps = 0;
    for (const pid_t pid : live_members(root)) {
      const ProcessEntry* entry = table->find(pid);
      if (entry != nullptr && entry->name == "sleep") ++sleeps;
    }
    return sleeps == 3;
  }));
  const std::set<pid_t> members = live_members(root);

  const auto stopped_states = [&](bool stopped) {
    const auto table = ProcessTable::scan(proc_info::kSystemProcRoot);
    for (const pid_t pid : members) {
      const ProcessEntry* entry = table->find(pid);
      if (entry == nullptr || (entry->state == 'T') != stopped) return false;
    }
    const ProcessEntry* top = table->find(root);
    return top != nullptr && (top->state == 'T') == stopped;
  };
  const auto frozen = freeze_tree(root, kSystemProcRoot);
  ASSERT_TRUE(frozen.ok()) << frozen.error();
  // The frozen list: the root first, then every member once, each with its start time.
  ASSERT_EQ(frozen->size(), members.size() + 1);
  EXPECT_EQ(frozen->front().pid, root);
  std::set<pid_t> listed_members;
  for (const FrozenProcess& member : *frozen) {
    const auto entry = read_proc_stat(kSystemProcRoot, member.pid);
    ASSERT_TRUE(entry.has_value()) << member.pid;
    EXPECT_EQ(member.start_time, entry->start_time) << member.pid;
    if (member.pid != root) listed_members.insert(member.pid);
  }
  EXPECT_EQ(listed_members, members);
  EXPECT_TRUE(eventually([&] { return stopped_states(true); }));
  // Frozen, the kernel's lists of children give the same tree as a full scan.
  const auto full = ProcessTable::scan(proc_info::kSystemProcRoot);
  const auto below = ProcessTable::scan_below({root}, kSystemProcRoot);
  ASSERT_TRUE(full.ok() && below.ok());
  std::vector<pid_t> tree = full->descendants(root);
  std::vector<pid_t> listed = below->descendants(root);
  std::sort(tree.begin(), tree.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, tree);
  EXPECT_EQ(tree.size(), 4u);  // the fifth member left the tree

  EXPECT_TRUE(resume_frozen(*frozen, kSystemProcRoot));
  EXPECT_TRUE(eventually([&] { return stopped_states(false); }));

  const auto killed = kill_tree(root, kSystemProcRoot);
  ASSERT_TRUE(killed.ok()) << killed.error();
  EXPECT_EQ(*killed, members.size() + 1);
  EXPECT_EQ(child->wait(), -SIGKILL);
  for (const pid_t pid : members) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(eventually([&] { return !process_alive(pid, kSystemProcRoot); }));
  }
}

char state_of(pid_t pid) {
  const auto entry = read_proc_stat(kSystemProcRoot, pid);
  return entry ? entry->state : '?';
}

// The frozen list is the handle of the freeze: a resume reaches exactly the processes handed to
// it, a member that has ended meanwhile makes it false without holding back the others, and a
// kill of the list ends every member.
TEST(TreeControl, TheFrozenListIsResumedAndKilledAsHandedIn) {
  auto child =
      start_process({"/bin/sh", "-c", "sleep 300 & sleep 301 & sleep 302 & echo ready; wait"}, {}, kSystemProcRoot);
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t root = child->pid();
  ASSERT_TRUE(eventually([&] { return live_members(root).size() == 3; }));
  const auto frozen = freeze_tree(root, kSystemProcRoot);
  ASSERT_TRUE(frozen.ok()) << frozen.error();
  ASSERT_EQ(frozen->size(), 4u);
  for (const FrozenProcess& member : *frozen) EXPECT_TRUE(eventually([&] { return state_of(member.pid) == 'T'; }));

  // Part of the list: the rest stays frozen.
  const std::vector<FrozenProcess> parent_only{frozen->front()};
  EXPECT_TRUE(resume_frozen(parent_only, kSystemProcRoot));
  EXPECT_TRUE(eventually([&] { return state_of(root) != 'T'; }));
  for (std::size_t i = 1; i < frozen->size(); ++i) EXPECT_EQ(state_of((*frozen)[i].pid), 'T');

  // The second member ends: false, and the others run all the same.
  const pid_t ended = (*frozen)[1].pid;
  ASSERT_EQ(::kill(ended, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !process_alive(ended, kSystemProcRoot); }));
  EXPECT_FALSE(resume_frozen(*frozen, kSystemProcRoot));
  for (const FrozenProcess& member : *frozen) {
    if (member.pid != ended) {
      EXPECT_TRUE(eventually([&] { return state_of(member.pid) != 'T'; })) << member.pid;
    }
  }

  // A number whose start time is not the frozen one is somebody else: left alone.
  FrozenProcess stranger = frozen->back();
  ++stranger.start_time;
  EXPECT_EQ(kill_frozen({stranger}, kSystemProcRoot), 0u);
  EXPECT_FALSE(resume_frozen({stranger}, kSystemProcRoot));
  EXPECT_NE(state_of(stranger.pid), 'Z');

  EXPECT_EQ(kill_frozen(*frozen, kSystemProcRoot), 3u);  // the ended member is not signalled
  EXPECT_EQ(child->wait(), -SIGKILL);
  for (const FrozenProcess& member : *frozen)
    EXPECT_TRUE(eventually([&] { return !process_alive(member.pid, kSystemProcRoot); }));
}

// A freeze whose root cannot be stopped touches nothing: not the members of the group an ended
// root leads, not the tree of a number that has passed to another process.
TEST(TreeControl, AFreezeThatCannotStopTheRootStopsNothing) {
  // The shell ends at once (a zombie until reaped) and leaves its sleep in its group.
  auto child = start_process({"/bin/sh", "-c", "sleep 300 & echo started"}, {}, kSystemProcRoot);
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t root = child->pid();
  ASSERT_TRUE(eventually([&] { return state_of(root) == 'Z' && live_members(root).size() == 1; }));
  const pid_t sleeper = *live_members(root).begin();
  const auto from_zombie = freeze_tree(root, kSystemProcRoot);
  ASSERT_TRUE(from_zombie.ok()) << from_zombie.error();
  EXPECT_TRUE(from_zombie->empty());
  EXPECT_NE(state_of(sleeper), 'T');

  auto running = start_process({"/bin/sh", "-c", "sleep 300 & echo ready; wait"}, {}, kSystemProcRoot);
  ASSERT_TRUE(running.ok()) << running.error();
  ASSERT_TRUE(eventually([&] { return live_members(running->pid()).size() == 1; }));
  const auto started = read_proc_stat(kSystemProcRoot, running->pid());
  ASSERT_TRUE(started.has_value());
  const auto other_start = freeze_tree(running->pid(), kSystemProcRoot, started->start_time + 1);
  ASSERT_TRUE(other_start.ok()) << other_start.error();
  EXPECT_TRUE(other_start->empty());
  EXPECT_NE(state_of(running->pid()), 'T');
  EXPECT_NE(state_of(*live_members(running->pid()).begin()), 'T');
  const auto same_start = freeze_tree(running->pid(), kSystemProcRoot, started->start_time);
  ASSERT_TRUE(same_start.ok());
  EXPECT_EQ(same_start->size(), 2u);

  ASSERT_TRUE(kill_tree(running->pid(), kSystemProcRoot).ok());
  ::kill(sleeper, SIGKILL);
  EXPECT_EQ(child->wait(), 0);
}

TEST(TreeControl, KillEndsATreeThatKeepsForking) {
  auto child =
      start_process({"/bin/sh", "-c", "while :; do sh -c 'sleep 300 & wait' & sleep 0.01; done"}, {}, kSystemProcRoot);
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t root = child->pid();
  ASSERT_TRUE(eventually([&] { return live_members(root).size() >= 10; }));
  const auto killed = kill_tree(root, kSystemProcRoot);
  ASSERT_TRUE(killed.ok()) << killed.error();
  EXPECT_GE(*killed, 11u);
  EXPECT_EQ(child->wait(), -SIGKILL);
  EXPECT_TRUE(eventually([&] { return live_members(root).empty(); }));
}

}  // namespace
}  // namespace oxlan::proc_control
