/*
 * Checks which pids and process groups the signalling helpers turn down, first over a made-up
 * /proc, then on real processes. The fixture writes one stat file for each member of a small
 * family, and a SignalRule built once must agree with the one-shot functions on every number
 * tried. The later tests use the system's /proc: a child in a group of its own can be signalled
 * and reaped, while one forked into the test's own group is passed over by signals, freezes and
 * kills alike.
 */
#include "proc_control/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "proc_control/process_tree.hpp"
#include "proc_control/spawn.hpp"
#include "support/fake_proc.hpp"

namespace oxlan::proc_control {
namespace {

using proc_info::kSystemProcRoot;

// Numbers above the kernel's largest pid: no live process can hold them.
constexpr pid_t kFakeParent = 5'000'001;
constexpr pid_t kFakeGrandparent = 5'000'002;
constexpr pid_t kFakeParentGroup = 5'000'003;
constexpr pid_t kChildInOurGroup = 5'000'004;
constexpr pid_t kChildOwnGroup = 5'000'005;
// Gets no stat file in the fixture, so it shows that a number the root does not list is not
// refused.
constexpr pid_t kUnlisted = 5'000'006;

std::string rule_stat_line(pid_t pid, pid_t parent, pid_t group) {
  // The group is written twice, as process group and as session; the start time is 100 for every
  // process.
  return std::to_string(pid) + " (p) S " + std::to_string(parent) + " " + std::to_string(group) + " " +
         std::to_string(group) + " 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 100 1000 10 18446744073709551615\n";
}

// A /proc root in which this test process has two ancestors and two children: one in our own
// process group, one in a group of its own.
class SignalRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add(::getpid(), kFakeParent, ::getpgrp());
    // The group differs from the parent's pid, so refusing 5000003 depends on reading the
    // ancestor's group field.
    add(kFakeParent, kFakeGrandparent, kFakeParentGroup);
    add(kFakeGrandparent, 1, kFakeGrandparent);
    add(kChildInOurGroup, ::getpid(), ::getpgrp());
    add(kChildOwnGroup, ::getpid(), kChildOwnGroup);
  }
  void add(pid_t pid, pid_t parent, pid_t group) const {
    proc_.write(std::to_string(pid) + "/stat", rule_stat_line(pid, parent, group));
  }
  oxlan::testing::FakeProc proc_;
};

TEST_F(SignalRuleTest, RefusesInitOurselvesOurGroupAndOurAncestors) {
  const SignalRule rule(proc_.root());
  struct Case {
    pid_t pid;
    bool refused;
  };
  // The real parent is refused although the fake root names 5000001 as parent. A negative number
  // means a group to kill(2), so -5000005 is refused while 5000005 is allowed.
  const std::vector<Case> cases{
      {::getpid(), true},
      {::getppid(), true},
      {kFakeParent, true},
      {kFakeGrandparent, true},
      {1, true},
      {0, true},
      {-1, true},
      {-kChildOwnGroup, true},
      {::getpgrp(), true},
      {kChildInOurGroup, true},
      {kChildOwnGroup, false},
      {kUnlisted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    const auto refused = rule.refuses(c.pid);
    EXPECT_EQ(refused.has_value(), c.refused);
    if (refused) {
      EXPECT_EQ(refused->rfind("refusing", 0), 0u) << *refused;
    }
    EXPECT_EQ(signal_refused(c.pid, proc_.root()).has_value(), c.refused);
  }
}

TEST_F(SignalRuleTest, GroupsOfOursOrOfAnAncestorAreRefused) {
  const SignalRule rule(proc_.root());
  struct Case {
    pid_t group;
    bool refused;
  };
  // No stat line puts a process in group 5000001, yet it is refused: an ancestor's pid counts as a
  // group number too.
  const std::vector<Case> cases{
      {::getpgrp(), true},
      {::getpid(), true},
      {kFakeParentGroup, true},
      {kFakeGrandparent, true},
      {kFakeParent, true},
      {0, true},
      {1, true},
      {-1, true},
      {kChildOwnGroup, false},
      {kUnlisted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(rule.refuses_group(c.group).has_value(), c.refused);
    EXPECT_EQ(group_signal_refused(c.group, proc_.root()).has_value(), c.refused);
  }
}

TEST(SignalHelpers, RefuseDangerousTargets) {
  for (const pid_t target : {pid_t{0}, pid_t{1}, pid_t{-1}, ::getpid(), ::getpgrp(), ::getppid()}) {
    SCOPED_TRACE(target);
    // Signal 0 only probes, so a refusal that failed to happen would still disturb nobody.
    EXPECT_FALSE(send_signal(target, 0, kSystemProcRoot));
    EXPECT_FALSE(send_group_signal(target, 0, kSystemProcRoot));
  }
  EXPECT_TRUE(process_alive(::getpid(), kSystemProcRoot));
  EXPECT_FALSE(process_alive(0, kSystemProcRoot));
  EXPECT_FALSE(process_alive(-1, kSystemProcRoot));
}

TEST(SignalHelpers, SignalAChildAndItsGroup) {
  auto child = start_process({"sleep", "30"}, {}, kSystemProcRoot);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_FALSE(signal_refused(child->pid(), kSystemProcRoot));
  EXPECT_TRUE(send_signal(child->pid(), 0, kSystemProcRoot));
  EXPECT_TRUE(send_group_signal(child->pid(), SIGKILL, kSystemProcRoot));
  // Death by a signal is reported as its negative number: SIGKILL is 9, hence -9.
  EXPECT_EQ(child->wait(), -9);
  EXPECT_FALSE(process_alive(child->pid(), kSystemProcRoot));
  EXPECT_FALSE(send_signal(child->pid(), 0, kSystemProcRoot));
}

// A process that shares our process group (a sibling the host program started, or one that
// moved itself in) is no target for any of the controls, however it is named.
TEST(SignalHelpers, AChildInOurOwnGroupIsNeverSignalled) {
  // A bare fork keeps the child in this process group, which the test depends on.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // Ends and reaps the child on every way out, a failed ASSERT included; it calls kill directly
  // because the helpers refuse this pid.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  EXPECT_TRUE(signal_refused(child, kSystemProcRoot));
  EXPECT_FALSE(send_signal(child, SIGSTOP, kSystemProcRoot));
  const auto frozen = freeze_tree(child, kSystemProcRoot);
  ASSERT_FALSE(frozen.ok());
  EXPECT_EQ(frozen.error().rfind("refusing", 0), 0u) << frozen.error();
  EXPECT_FALSE(kill_tree(child, kSystemProcRoot).ok());
  const auto entry = proc_info::read_proc_stat(kSystemProcRoot, child);
  ASSERT_TRUE(entry.has_value());
  // The start time is the true one, so the zero cannot come from a mismatch.
  EXPECT_EQ(kill_frozen({{child, entry->start_time}}, kSystemProcRoot), 0u);
  // The callback picks the child outright; the call still succeeds, with an empty list instead of
  // an error.
  auto killed =
      freeze_and_kill(kSystemProcRoot, [&](const proc_info::ProcessTable&) { return std::vector<pid_t>{child}; });
  ASSERT_TRUE(killed.ok()) << killed.error();
  EXPECT_TRUE(killed->empty());
  EXPECT_TRUE(process_alive(child, kSystemProcRoot));
}

}  // namespace
}  // namespace oxlan::proc_control
