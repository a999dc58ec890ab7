// The stop and freeze primitives and the launched agent, on real process trees.
#include "darize_run/run_control.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "darize_run/agent_process.hpp"
#include "darize_run/run_container.hpp"
#include "proc_control/system_world.hpp"
#include "proc_control/tree_hold.hpp"
#include "proc_info/process_table.hpp"
#include "run_fakes.hpp"
#include "support/chains.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using testing::FakeEngine;

// A shell with three sleeping children, one of them in a session of its own.
const std::vector<std::string> kTree = {"sh", "-c", "sleep 300 & setsid sleep 301 & sleep 302 & echo ready; wait"};

// Waits (bounded) until `pid` has `count` descendants; answers them.
std::vector<pid_t> wait_for_descendants(pid_t pid, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<pid_t> found;
  while (std::chrono::steady_clock::now() < give_up) {
    found = proc_info::descendants(pid, proc_info::kSystemProcRoot);
    if (found.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return found;
}

char state_of(pid_t pid) {
  const auto entry = proc_info::read_proc_stat("/proc", pid);
  return entry ? entry->state : '?';
}

// Signals take effect asynchronously: waits (bounded) for what the test expects.
template <class Predicate>
bool eventually(Predicate holds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool gone(pid_t pid) {
  const auto entry = proc_info::read_proc_stat("/proc", pid);
  return !entry || entry->ended();
}

class RunControlTest : public ::testing::Test {
 protected:
  common::Context context() {
    return common::Context{
        launcher, lookup, engine, clock, oxlan::testing::no_environment(), common::UserPaths("/nonexistent"), "/proc"};
  }

  std::unique_ptr<LaunchedAgent> start(const std::vector<std::string>& argv) {
    auto agent = LaunchedAgent::start(launcher, argv, "/proc");
    EXPECT_TRUE(agent.ok());
    return agent.ok() ? std::move(*agent) : nullptr;
  }

  proc_control::SystemProcessLauncher launcher{"/proc"};
  proc_control::PathLookup lookup;
  FakeEngine engine;
  common::ManualClock clock;
};

TEST_F(RunControlTest, AStopEndsTheWholeTreeAndNothingIsLeft) {
  const auto agent = start(kTree);
  ASSERT_TRUE(agent);
  const std::vector<pid_t> tree = wait_for_descendants(agent->pid(), 3);
  ASSERT_EQ(tree.size(), 3u);

  TreeControl control(context());
  const StopReport report = control.stop(*agent, "");
  EXPECT_TRUE(report.stopped());
  EXPECT_FALSE(report.container_killed.has_value());
  for (const pid_t pid : tree) EXPECT_TRUE(gone(pid)) << pid;
  EXPECT_TRUE(agent->wait_for(10.0).has_value());
  EXPECT_EQ(agent->returncode(), -SIGKILL);
  EXPECT_TRUE(engine.calls.empty());
}

// This program left no descriptor (an agent of the same user may lower its limits): the tree
// cannot be read, yet a stop takes all of it, and so does the end of an agent that leaves
// processes behind, which says the watch could not look for them.
TEST_F(RunControlTest, WithNoDescriptorLeftTheWholeTreeStillGoes) {
  rlimit descriptors{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  rlimit none = descriptors;
  none.rlim_cur = 0;
  const std::string unseen = "cannot open /proc: Too many open files";

  const auto stopped = start(kTree);
  ASSERT_TRUE(stopped);
  const std::vector<pid_t> tree = wait_for_descendants(stopped->pid(), 3);
  ASSERT_EQ(tree.size(), 3u);
  TreeControl control(context());
  // The sanitized build checks an object's type the first time a call meets it, which takes
  // descriptors: the kinds of call the stop makes are made once before the limit comes down.
  control.kill_pids({});
  static_cast<void>(static_cast<AgentProcess&>(*stopped).poll());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const StopReport report = control.stop(*stopped, "");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &descriptors), 0);
  EXPECT_TRUE(report.stopped());
  for (const pid_t pid : tree) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;

  const auto ending = start({"sh", "-c", "setsid sleep 303 & exec sleep 1"});
  ASSERT_TRUE(ending);
  const std::vector<pid_t> left = wait_for_descendants(ending->pid(), 1);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const std::optional<AgentOutput> output = ending->collect(30.0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &descriptors), 0);
  ASSERT_TRUE(output);
  EXPECT_EQ(ending->returncode(), 0);
  EXPECT_EQ(ending->blind_end(), unseen);
  EXPECT_TRUE(eventually([&] { return gone(left.front()); })) << left.front();
}

TEST_F(RunControlTest, AFreezeHoldsEveryMemberUntilTheStop) {
  const auto agent = start(kTree);
  ASSERT_TRUE(agent);
  const std::vector<pid_t> tree = wait_for_descendants(agent->pid(), 3);
  ASSERT_EQ(tree.size(), 3u);

  TreeControl control(context());
  const FrozenList frozen = control.freeze(*agent, "");
  ASSERT_EQ(frozen.size(), 4u);
  EXPECT_EQ(frozen.front(), (proc_control::FrozenProcess{agent->pid(), agent->start_time()}));
  std::vector<pid_t> listed;
  for (const proc_control::FrozenProcess& member : frozen) listed.push_back(member.pid);
  std::sort(listed.begin() + 1, listed.end());
  std::vector<pid_t> expected{agent->pid()};
  expected.insert(expected.end(), tree.begin(), tree.end());
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(state_of(agent->pid()), 'T');
  for (const pid_t pid : tree) EXPECT_EQ(state_of(pid), 'T') << pid;

  EXPECT_TRUE(control.resume(*agent, "", frozen));
  for (const pid_t pid : listed) EXPECT_TRUE(eventually([pid] { return state_of(pid) != 'T'; })) << pid;
  EXPECT_EQ(control.freeze(*agent, "").size(), 4u);
  EXPECT_TRUE(control.stop(*agent, "").stopped());
  for (const pid_t pid : tree) EXPECT_TRUE(gone(pid)) << pid;
  // Ended: nothing to freeze, nothing to resume.
  EXPECT_TRUE(control.freeze(*agent, "").empty());
  EXPECT_FALSE(control.resume(*agent, "", {}));
}

// Chains that keep leaving the agent's tree (they fork, lead a session of their own and end,
// sending each other SIGCONT) are frozen and held whole, by the means a run takes on this machine:
// none of them counts a heartbeat while held, and none after the stop. A hold by ptrace, which
// takes each process as it is met alive, may find them coming faster than it meets any (on a
// loaded machine), or new members coming round after round: it says so, and the stop ends them
// all or names what it left running.
TEST_F(RunControlTest, ChainsThatKeepLeavingTheTreeAreHeldWholeAndStoppedWhole) {
  const oxlan::testing::ChainReaper reaper;
  const oxlan::testing::TempDir dir;
  int number = 0;
  // Each road as a run takes it: a run holds by ptrace only where no cgroup can be made, and
  // chains that outrun a ptrace hold beside a cgroup's would fill the process table meanwhile.
  std::vector<proc_control::HoldMeans> offered;
  for (const proc_control::HoldMeans means : {proc_control::HoldMeans::kCgroup2, proc_control::HoldMeans::kFreezer}) {
    if (proc_control::make_tree_hold(means, "/proc")->hold({}).ok()) offered.push_back(means);
  }
  if (offered.empty()) offered.push_back(proc_control::HoldMeans::kPtrace);
  for (const proc_control::HoldMeans means : offered) {
    const std::unique_ptr<proc_control::TreeHold> hold = proc_control::make_tree_hold(means, "/proc");
    if (!hold->hold({}).ok()) continue;  // not offered here
    SCOPED_TRACE(std::string(proc_control::to_string(means)));
    const fs::path pids = dir / ("pids-" + std::to_string(++number));
    // Where the hold has a cgroup, the agent starts in it, as a run's does.
    auto started = LaunchedAgent::start(launcher, {OXLAN_TEST_AGENT, pids.string(), "0", "0", "60", "chain:8"}, "/proc",
                                        AgentInput::kNone, hold.get());
    ASSERT_TRUE(started.ok()) << started.error();
    LaunchedAgent& agent = **started;
    ASSERT_TRUE(eventually([&] { return oxlan::testing::heartbeats(pids) > 100; }));
    TreeControl control(context(), hold.get());
    FrozenList frozen = control.freeze(agent, "");
    ASSERT_FALSE(frozen.empty());
    const common::Expected<void> held = control.hold(agent, "", frozen);
    if (held.ok()) {
      EXPECT_TRUE(oxlan::testing::no_heartbeat_for(pids, std::chrono::milliseconds(500)))
          << "the chains ran while held";
      EXPECT_EQ(control.hold_broken(agent, "", frozen), std::nullopt);
    } else {
      // Met faster than it takes them, or taking new members round after round for as long as
      // a hold may grow: either way the hold fails closed.
      EXPECT_EQ(means, proc_control::HoldMeans::kPtrace) << held.error();
      EXPECT_TRUE(held.error() == "its processes keep starting others and ending faster than they can be held" ||
                  held.error() == "the agent's tree keeps growing while it is being held")
          << held.error();
    }
    const StopReport stop = control.stop(agent, "");
    if (!held.ok() && !stop.stopped()) {
      // Outside a cgroup, chains that outran the hold may outrun the stop too on a starved
      // machine: the stop then names what it left running, a host run's processes and no
      // container, and what it names is there.
      EXPECT_FALSE(stop.container_killed.has_value());
      EXPECT_TRUE(oxlan::testing::chains_run_on(pids, std::chrono::milliseconds(300)))
          << "the stop named " << stop.processes_left << " processes left running, and none runs";
    } else {
      EXPECT_TRUE(stop.stopped());
      EXPECT_TRUE(oxlan::testing::no_heartbeat_for(pids, std::chrono::milliseconds(300))) << "the chains ran on";
    }
  }
}

// An agent that reports, besides its own, the processes that left its tree as a test says.
class LeavingAgent final : public AgentProcess {
 public:
  explicit LeavingAgent(AgentProcess& agent) : agent_(agent) {}
  const std::vector<std::string>& args() const override { return agent_.args(); }
  int pid() const override { return agent_.pid(); }
  std::uint64_t start_time() const override { return agent_.start_time(); }
  std::vector<int> process_roots() override { return agent_.process_roots(); }
  common::RootsMet roots_met() override { return met; }
  std::optional<int> poll() override { return agent_.poll(); }
  std::optional<int> wait_for(double seconds) override { return agent_.wait_for(seconds); }
  std::optional<int> returncode() const override { return agent_.returncode(); }
  std::size_t kill() override { return agent_.kill(); }
  std::optional<AgentOutput> collect(double seconds) override { return agent_.collect(seconds); }

  common::RootsMet met;

 private:
  AgentProcess& agent_;
};

// A process that left the agent's tree while it was held ran meanwhile, even when it has ended
// (and was reaped) before the hold is looked at again: the hold is broken.
TEST_F(RunControlTest, AProcessThatLeftTheTreeWhileHeldBreaksTheHold) {
  for (const proc_control::HoldMeans means :
       {proc_control::HoldMeans::kPtrace, proc_control::HoldMeans::kCgroup2, proc_control::HoldMeans::kFreezer}) {
    const std::unique_ptr<proc_control::TreeHold> hold = proc_control::make_tree_hold(means, "/proc");
    if (!hold->hold({}).ok()) continue;  // not offered here
    SCOPED_TRACE(std::string(proc_control::to_string(means)));
    auto started = LaunchedAgent::start(launcher, {"sleep", "300"}, "/proc", AgentInput::kNone, hold.get());
    ASSERT_TRUE(started.ok()) << started.error();
    LeavingAgent agent(**started);
    agent.met = {3, 1234};  // left before the hold: none of its business
    TreeControl control(context(), hold.get());
    FrozenList frozen = control.freeze(agent, "");
    ASSERT_FALSE(frozen.empty());
    const common::Expected<void> held = control.hold(agent, "", frozen);
    ASSERT_TRUE(held.ok()) << held.error();
    EXPECT_EQ(control.hold_broken(agent, "", frozen), std::nullopt);
    agent.met = {4, 5678};
    EXPECT_EQ(control.hold_broken(agent, "", frozen), "process 5678 left the agent's tree while the agent was held");
    EXPECT_TRUE(control.stop(agent, "").stopped());
  }
}

// The frozen list is torn down whole, parent included, as it stands: nobody runs again first.
TEST_F(RunControlTest, KillingTheFrozenListEndsEveryMember) {
  const auto agent = start(kTree);
  ASSERT_TRUE(agent);
  ASSERT_EQ(wait_for_descendants(agent->pid(), 3).size(), 3u);
  TreeControl control(context());
  const FrozenList frozen = control.freeze(*agent, "");
  ASSERT_EQ(frozen.size(), 4u);
  control.kill_pids(frozen);
  for (const proc_control::FrozenProcess& member : frozen) EXPECT_TRUE(eventually([&] { return gone(member.pid); }));
  EXPECT_EQ(agent->wait_for(10.0), -SIGKILL);
  EXPECT_FALSE(control.resume(*agent, "", frozen));
}

TEST_F(RunControlTest, AContainerIsPausedAndKilledByItsName) {
  const auto agent = start({"sleep", "300"});
  ASSERT_TRUE(agent);
  TreeControl control(context());

  // The first pause fails: the client is let go again and the freeze answers nothing held.
  engine.answer("pause", testing::exited(1));
  engine.answer("pause", testing::exited(0));
  engine.answer("unpause", testing::exited(0));
  engine.answer("unpause", testing::exited(1));
  EXPECT_TRUE(control.freeze(*agent, "oxlan-cell-1-2").empty());
  EXPECT_TRUE(eventually([&] { return state_of(agent->pid()) != 'T'; }));

  const FrozenList frozen = control.freeze(*agent, "oxlan-cell-1-2");
  EXPECT_EQ(frozen, (FrozenList{{agent->pid(), agent->start_time()}}));
  EXPECT_TRUE(control.resume(*agent, "oxlan-cell-1-2", frozen));
  EXPECT_TRUE(eventually([&] { return state_of(agent->pid()) != 'T'; }));
  EXPECT_FALSE(control.resume(*agent, "oxlan-cell-1-2", frozen));

  engine.answer("kill", testing::exited(1));
  engine.answer("rm", testing::exited(1));
  const StopReport failed = control.stop(*agent, "oxlan-cell-1-2");
  EXPECT_EQ(failed.container_killed, false);
  EXPECT_EQ(failed.processes_left, 0u);  // the client is gone all the same
  EXPECT_FALSE(failed.stopped());
  EXPECT_EQ(engine.calls, (std::vector<std::vector<std::string>>{{"pause", "oxlan-cell-1-2"},
                                                                 {"pause", "oxlan-cell-1-2"},
                                                                 {"unpause", "oxlan-cell-1-2"},
                                                                 {"unpause", "oxlan-cell-1-2"},
                                                                 {"kill", "oxlan-cell-1-2"},
                                                                 {"rm", "-f", "oxlan-cell-1-2"}}));

  engine.command_present = false;
  EXPECT_TRUE(control.freeze(*agent, "oxlan-cell-1-2").empty());
  EXPECT_EQ(control.stop(*agent, "oxlan-cell-1-2").container_killed, false);
}

// A container that a question has paused already is frozen: the engine's refusal says so, and
// the client stays suspended with it. Any other refusal lets the client go.
TEST_F(RunControlTest, AContainerPausedAlreadyIsFrozen) {
  struct Case {
    std::string said;
    bool frozen;
  };
  for (const Case& c : {Case{"Error response from daemon: Container 4f2e9c0b7a1d is already paused", true},
                        Case{"Error response from daemon: Container 4f2e9c0b7a1d is not running", false},
                        Case{"Error response from daemon: No such container: oxlan-cell-1-2", false}}) {
    SCOPED_TRACE(c.said);
    const auto agent = start({"sleep", "300"});
    ASSERT_TRUE(agent);
    TreeControl control(context());
    engine.set_answer("pause", testing::exited(1, "", c.said));
    const FrozenList frozen = control.freeze(*agent, "oxlan-cell-1-2");
    if (c.frozen) {
      EXPECT_EQ(frozen, (FrozenList{{agent->pid(), agent->start_time()}}));
      EXPECT_EQ(state_of(agent->pid()), 'T');
    } else {
      EXPECT_TRUE(frozen.empty());
      EXPECT_TRUE(eventually([&] { return state_of(agent->pid()) != 'T'; }));
    }
    EXPECT_TRUE(control.stop(*agent, "").stopped());
  }
}

// While a question holds a container, its state is the engine's to tell: anything but paused, or
// no answer, is a freeze that no longer holds.
TEST_F(RunControlTest, AHeldContainerIsLookedAtThroughTheEngine) {
  const auto agent = start({"sleep", "300"});
  ASSERT_TRUE(agent);
  TreeControl control(context());
  const FrozenList frozen{{agent->pid(), agent->start_time()}};
  common::ProcessResult hung;
  hung.status = common::ProcessStatus::kTimedOut;
  const std::string ran = "container c ran while the agent was held";
  struct Case {
    common::ProcessResult answer;
    std::optional<std::string> broken;
  };
  const std::vector<Case> cases = {
      {testing::exited(0, "paused\n"), std::nullopt},
      {testing::exited(0, "running\n"), ran},
      {testing::exited(0, "restarting\n"), ran},
      {testing::exited(0, "exited\n"), "container c ended while the agent was held (exited)"},
      {testing::exited(1, "", "Error: No such container: c"), "container c ended while the agent was held (removed)"},
      {testing::exited(1, "",
                       "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is it running?\nmore"),
       "cannot ask the engine about container c: Cannot connect to the Docker daemon at unix:///var/run/docker.sock. "
       "Is it running?"},
      {hung, "cannot ask the engine about container c: the engine did not answer in time"},
      {testing::exited(0, "paused running\n"),
       "cannot ask the engine about container c: the engine gave no state for it"},
      {testing::exited(0, ""), "cannot ask the engine about container c: the engine gave no state for it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.out + c.answer.err);
    engine.calls.clear();
    engine.set_answer("inspect", c.answer);
    EXPECT_EQ(control.hold_broken(*agent, "c", frozen), c.broken);
    EXPECT_EQ(engine.calls, (std::vector<std::vector<std::string>>{
                                {"inspect", "--type", "container", "--format", "{{.State.Status}}", "c"}}));
  }
  // Without a docker command nothing can vouch for the pause; on the host the engine is not asked.
  engine.calls.clear();
  engine.command_present = false;
  EXPECT_EQ(control.hold_broken(*agent, "c", frozen), "cannot ask the engine about container c");
  EXPECT_EQ(control.hold_broken(*agent, "", frozen), std::nullopt);
  EXPECT_TRUE(engine.calls.empty());
  EXPECT_TRUE(control.stop(*agent, "").stopped());
}

// A kill the engine refuses is read: a container it had already ended and removed (for memory,
// say) is stopped; one it still knows is removed with force, and only a container the engine
// could not be made to end may still be running.
TEST_F(RunControlTest, AContainerTheEngineEndedFirstIsStopped) {
  common::ProcessResult hung;
  hung.status = common::ProcessStatus::kTimedOut;
  hung.err = "No such container";  // cut off: says nothing
  const common::ProcessResult gone = testing::exited(1, "", "Error: No such container: c");
  const common::ProcessResult unreachable =
      testing::exited(1, "", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.");
  struct Case {
    std::string what;
    common::ProcessResult kill;
    std::optional<common::ProcessResult> rm;  // none: not asked
    ContainerEnd end;
  };
  const std::vector<Case> cases = {
      {"killed", testing::exited(0), std::nullopt, ContainerEnd::kKilled},
      {"already removed",
       testing::exited(1, "", "Error response from daemon: Cannot kill container: c: No such container: c"),
       std::nullopt, ContainerEnd::kNotRunning},
      {"ended, being removed",
       testing::exited(1, "", "Error response from daemon: Cannot kill container: c: Container 4f2e is not running"),
       testing::exited(1, "", "Error response from daemon: removal of container c is already in progress"),
       ContainerEnd::kNotRunning},
      {"ended, removed now", testing::exited(1, "", "cannot kill container: c: container 4f2e is not running"),
       testing::exited(0, "c\n"), ContainerEnd::kNotRunning},
      {"kill failed, removed with force", unreachable, testing::exited(0, "c\n"), ContainerEnd::kKilled},
      {"kill failed, gone by then", unreachable, gone, ContainerEnd::kNotRunning},
      {"engine unreachable", unreachable, unreachable, ContainerEnd::kMayStillRun},
      {"engine hung", hung, hung, ContainerEnd::kMayStillRun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto agent = start({"sleep", "300"});
    ASSERT_TRUE(agent);
    engine.calls.clear();
    engine.set_answer("kill", c.kill);
    engine.set_answer("rm", c.rm.value_or(unreachable));
    EXPECT_EQ(end_container(context(), "c", false), c.end);
    std::vector<std::vector<std::string>> asked{{"kill", "c"}};
    if (c.rm) asked.push_back({"rm", "-f", "c"});
    EXPECT_EQ(engine.calls, asked);

    engine.calls.clear();
    TreeControl control(context());
    const StopReport report = control.stop(*agent, "c");
    EXPECT_EQ(report.container_killed, c.end != ContainerEnd::kMayStillRun);
    EXPECT_EQ(report.stopped(), c.end != ContainerEnd::kMayStillRun);
    EXPECT_EQ(engine.calls, asked);
    EXPECT_EQ(agent->wait_for(10.0), -SIGKILL);
  }
  // Asked to remove what it killed, the stop removes it with force as well.
  engine.calls.clear();
  engine.set_answer("kill", testing::exited(0));
  engine.set_answer("rm", testing::exited(0, "c\n"));
  EXPECT_EQ(end_container(context(), "c", true), ContainerEnd::kKilled);
  EXPECT_EQ(engine.calls, (std::vector<std::vector<std::string>>{{"kill", "c"}, {"rm", "-f", "c"}}));
}

TEST_F(RunControlTest, TheSingleProcessPrimitivesRefuseInitAndOurselves) {
  EXPECT_FALSE(suspend_pid(1, "/proc"));
  EXPECT_FALSE(suspend_pid(0, "/proc"));
  EXPECT_FALSE(suspend_pid(::getpid(), "/proc"));
  const auto self = proc_info::read_proc_stat("/proc", ::getpid());
  ASSERT_TRUE(self.has_value());
  TreeControl control(context());
  control.kill_pids({{0, 0}, {1, 0}, {::getpid(), self->start_time}});  // must not end this test

  const auto agent = start({"sleep", "300"});
  ASSERT_TRUE(agent);
  EXPECT_TRUE(suspend_pid(agent->pid(), "/proc"));
  EXPECT_TRUE(suspend_pid(agent->pid(), "/proc", true));
  control.kill_pids({{agent->pid(), agent->start_time()}});
  EXPECT_EQ(agent->wait_for(10.0), -SIGKILL);
}

TEST_F(RunControlTest, TheAgentsOutputIsDrainedWhileItRunsAndCappedAtOneMebibyte) {
  // 3 MiB on standard output and a line on standard error, with nobody reading meanwhile.
  const auto agent = start({"sh", "-c", "head -c 3145728 /dev/zero | tr '\\0' x; echo done >&2"});
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->wait_for(30.0).has_value());
  const std::optional<AgentOutput> output = agent->collect(10.0);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->out.size(), kOutputCap);
  EXPECT_EQ(output->out_dropped, 3145728u - kOutputCap);
  EXPECT_EQ(output->err, "done\n");
  EXPECT_EQ(output->err_dropped, 0u);
  EXPECT_EQ(agent->returncode(), 0);
}

TEST_F(RunControlTest, TheAgentInheritsNoDescriptorAboveTwoAndReadsNothingFromOurInput) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);
  const std::string probe =
      "test -e /proc/$$/fd/" + std::to_string(leaked) + " && echo leaked || echo clean; readlink /proc/$$/fd/0";
  const auto agent = start({"sh", "-c", probe});
  ::close(leaked);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->wait_for(30.0).has_value());
  const std::optional<AgentOutput> output = agent->collect(10.0);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->out, "clean\n/dev/null\n");
}

// Threads of this program, as the kernel counts them.
std::size_t own_threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// An agent may lower this program's process limit the moment it runs, after which no thread can
// be made: everything the launched agent needs to watch its end exists before the agent does.
TEST_F(RunControlTest, NoThreadIsMadeOnceTheAgentRuns) {
  struct CountingLauncher : proc_control::SystemProcessLauncher {
    using SystemProcessLauncher::SystemProcessLauncher;
    common::Expected<common::Subprocess> start(const std::vector<std::string>& argv,
                                               const common::ProcessOptions& options) override {
      auto child = SystemProcessLauncher::start(argv, options);
      threads_once_started = own_threads();
      return child;
    }
    std::size_t threads_once_started = 0;
  } counting{"/proc"};
  auto agent = LaunchedAgent::start(counting, {"sleep", "30"}, "/proc");
  ASSERT_TRUE(agent.ok()) << agent.error();
  EXPECT_EQ(own_threads(), counting.threads_once_started);
  (*agent)->kill();
  EXPECT_TRUE((*agent)->wait_for(10.0).has_value());
}

TEST_F(RunControlTest, AProgramThatIsNotThereIsReportedAsNotFound) {
  const auto agent = LaunchedAgent::start(launcher, {"no-such-program-oxlan"}, "/proc");
  ASSERT_FALSE(agent.ok());
  EXPECT_EQ(agent.error_code(), common::ProcessStatus::kNotFound);
}

}  // namespace
}  // namespace oxlan::darize
