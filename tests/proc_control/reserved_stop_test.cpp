#include "proc_control/reserved_stop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "proc_info/process_table.hpp"
#include "support/process_watch.hpp"

namespace oxlan::proc_control {
namespace {

using oxlan::testing::eventually;
using proc_info::kSystemProcRoot;

// Whether `pid` is a process that runs (not a zombie).
bool running(pid_t pid) {
  const std::optional<proc_info::ProcessEntry> entry = proc_info::read_proc_stat(kSystemProcRoot, pid);
  return entry && !entry->ended();
}

// A process tree of this test process, in the shapes a run's agent leaves: a child leading its
// own group, a member of that group below it, a grandchild that started a session of its own,
// and a daemon that forked twice to leave the tree (back to this subreaper); beside it a child
// that stays in this program's own group. Every process sleeps until killed.
struct Tree {
  pid_t child = -1;
  std::vector<pid_t> below;  // the group member, the session leader, the daemon
  pid_t own_group_child = -1;
};

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

Tree start_tree() {
  Tree tree;
  int report[2];
  if (::pipe(report) != 0) std::abort();
  tree.child = ::fork();
  if (tree.child == 0) {
    ::setpgid(0, 0);
    pid_t started[3] = {};
    if ((started[0] = ::fork()) == 0) sleep_forever();
    if ((started[1] = ::fork()) == 0) {
      ::setsid();
      sleep_forever();
    }
    int middle_report[2];
    if (::pipe(middle_report) != 0) std::_Exit(3);
    const pid_t middle = ::fork();
    if (middle == 0) {
      ::setsid();
      const pid_t daemon = ::fork();
      if (daemon == 0) sleep_forever();
      static_cast<void>(::write(middle_report[1], &daemon, sizeof daemon));
      std::_Exit(0);
    }
    ::waitpid(middle, nullptr, 0);
    static_cast<void>(::read(middle_report[0], &started[2], sizeof started[2]));
    static_cast<void>(::write(report[1], started, sizeof started));
    sleep_forever();
  }
  ::close(report[1]);
  pid_t started[3] = {};
  if (::read(report[0], started, sizeof started) != static_cast<ssize_t>(sizeof started)) std::abort();
  ::close(report[0]);
  tree.below.assign(started, started + 3);
  tree.own_group_child = ::fork();
  if (tree.own_group_child == 0) sleep_forever();
  return tree;
}

// Everything below the program goes with every descriptor and no memory left to it, but what
// shares its own group; and a stop that could not be set aside stops nothing.
TEST(ReservedStop, TakesEverythingBelowWithNoDescriptorLeft) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  const ReservedStop stop(kSystemProcRoot);
  ASSERT_TRUE(stop.ready());
  EXPECT_FALSE(ReservedStop("/nonexistent-proc-root").ready());
  EXPECT_EQ(ReservedStop("/nonexistent-proc-root").stop_everything_below(), 0u);
  const Tree tree = start_tree();
  for (const pid_t pid : tree.below) ASSERT_TRUE(running(pid)) << pid;

  rlimit descriptors{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  rlimit none = descriptors;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const std::size_t left = stop.stop_everything_below();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &descriptors), 0);

  EXPECT_EQ(left, 0u);
  int status = 0;
  ASSERT_EQ(::waitpid(tree.child, &status, 0), tree.child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  for (const pid_t pid : tree.below) {
    EXPECT_TRUE(eventually([&] { return !running(pid); })) << pid;
    ::waitpid(pid, nullptr, WNOHANG);  // the daemon came back to us
  }
  EXPECT_TRUE(running(tree.own_group_child));
  ::kill(tree.own_group_child, SIGKILL);
  ::waitpid(tree.own_group_child, nullptr, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

}  // namespace
}  // namespace oxlan::proc_control
