#include "proc_control/tree_hold.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "proc_control/process_tree.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/text_fields.hpp"
#include "support/chains.hpp"
#include "support/process_watch.hpp"
#include "support/test_support.hpp"

namespace oxlan::proc_control {
namespace {

namespace fs = std::filesystem;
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
    return !child || child->ended() || child->start_time != again->back().start_time;
  }));
}

// The agent of a vfork-connect run and its vfork child, once the child has said it is ready.
struct VforkPair {
  std::unique_ptr<common::Subprocess> agent;
  pid_t child = 0;
};

VforkPair start_vfork_pair(const TempDir& dir, const std::string& seconds) {
  VforkPair pair;
  const std::string pids = (dir / "pids").string();
  auto agent = start_process({OXLAN_TEST_AGENT, pids, "0", "0", seconds, "vfork-connect"}, {}, kSystemProcRoot);
  EXPECT_TRUE(agent.ok()) << agent.error();
  if (!agent.ok()) return pair;
  pair.agent = std::make_unique<common::Subprocess>(std::move(*agent));
  EXPECT_TRUE(eventually([&] { return slurp(dir / "pids").find("ready") != std::string::npos; }));
  pair.child = std::stoi(slurp(dir / "pids"));
  return pair;
}

// A thread that keeps one of the processors this program may use busy while it lives. A process
// set to run behind it (keep_behind) mostly waits for that processor once woken, as it would on
// a busy machine.
class BusyProcessor {
 public:
  BusyProcessor() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
          cpu_ = cpu;
          break;
        }
      }
    }
    spinning_ = std::jthread([this](const std::stop_token& stop) {
      const cpu_set_t one = only(cpu_);
      started_.store(::sched_setaffinity(0, sizeof one, &one) == 0 ? 1 : -1);
      while (!stop.stop_requested()) {
      }
    });
    while (started_.load() == 0) std::this_thread::yield();
  }

  bool busy() const { return started_.load() > 0; }

  // Sets `pid` to run on the busy processor only, and only when nothing else there wants to.
  bool keep_behind(pid_t pid) const {
    const cpu_set_t one = only(cpu_);
    const sched_param lowest{};
    return ::sched_setaffinity(pid, sizeof one, &one) == 0 && ::sched_setscheduler(pid, SCHED_IDLE, &lowest) == 0;
  }

 private:
  static cpu_set_t only(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return one;
  }

  int cpu_ = 0;
  std::atomic<int> started_{0};
  std::jthread spinning_;
};

// A process waiting in vfork for its child runs nothing before the child execs or ends: held
// with that child, it counts as held at once, the hold stands, and once let go both go on (the
// agent ends as it would). So it is when the parent waits for a processor as the hold takes it:
// moved into a hold's cgroup, a vfork parent wakes for an instant and sleeps again, and a freeze
// asked only while it is awake does not take.
TEST_P(TreeHoldTest, AProcessWaitingInVforkIsHeldWithItsChild) {
  for (const bool kept_from_running : {false, true}) {
    SCOPED_TRACE(kept_from_running ? "kept from running" : "free to run");
    TempDir dir;
    // The child waits long past any machine's slowest hold, and is ended once the test is done
    // with it: a child that ended early would leave one process to hold.
    VforkPair pair = start_vfork_pair(dir, "60");
    ASSERT_TRUE(pair.agent != nullptr);
    // Made after the pair, so it lets go of them before a failed test's end waits for them.
    const std::unique_ptr<TreeHold> hold = make_tree_hold(GetParam(), kSystemProcRoot);
    if (const common::Expected<void> usable = hold->hold({}); !usable) GTEST_SKIP() << usable.error();
    const auto frozen = freeze_tree(pair.agent->pid(), kSystemProcRoot);
    ASSERT_TRUE(frozen.ok()) << frozen.error();
    ASSERT_EQ(frozen->size(), 2u);
    std::optional<BusyProcessor> busy;
    if (kept_from_running) {
      busy.emplace();
      ASSERT_TRUE(busy->busy());
      ASSERT_TRUE(busy->keep_behind(pair.agent->pid()));
    }
    const common::Expected<void> held = hold->hold(*frozen);
    busy.reset();
    ASSERT_TRUE(held.ok()) << held.error();
    EXPECT_EQ(hold->broken(*frozen), std::nullopt);
    hold->release(*frozen);
    EXPECT_TRUE(resume_frozen(*frozen, kSystemProcRoot));
    // Let go, the parent goes on as soon as its child ends.
    ::kill(pair.child, SIGKILL);
    EXPECT_EQ(pair.agent->wait_for(std::chrono::seconds(30)), 0);
  }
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
  // Killed and reaped however the test ends: one left traced would never end.
  const std::unique_ptr<const pid_t, void (*)(const pid_t*)> ended(&traced, [](const pid_t* pid) {
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
  });
  // Traced once its request has taken (on a loaded machine it may not have run yet): this
  // process, its parent, is then its tracer.
  const std::string tracer = "\nTracerPid:\t" + std::to_string(::getpid()) + "\n";
  ASSERT_TRUE(eventually(
      [&] { return slurp("/proc/" + std::to_string(traced) + "/status").find(tracer) != std::string::npos; }));
  const auto entry = proc_info::read_proc_stat(kSystemProcRoot, traced);
  ASSERT_TRUE(entry.has_value());
  const std::unique_ptr<TreeHold> hold = make_tree_hold(HoldMeans::kPtrace, kSystemProcRoot);
  const common::Expected<void> held = hold->hold({{traced, entry->start_time}});
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(), "cannot hold process " + std::to_string(traced) + ": Operation not permitted");
}

// A hold waits for a stop no longer than its caller's deadline: a vfork parent held without its
// child never stops, and the hold says so at the deadline, not after its own longest wait.
TEST(TreeHoldPtraceTest, AHoldGivesUpAtItsCallersDeadline) {
  TempDir dir;
  VforkPair pair = start_vfork_pair(dir, "60");
  ASSERT_TRUE(pair.agent != nullptr);
  const auto entry = proc_info::read_proc_stat(kSystemProcRoot, pair.agent->pid());
  ASSERT_TRUE(entry.has_value());
  const std::unique_ptr<TreeHold> hold = make_tree_hold(HoldMeans::kPtrace, kSystemProcRoot);
  const auto asked = std::chrono::steady_clock::now();
  const common::Expected<void> held =
      hold->hold({{pair.agent->pid(), entry->start_time}}, asked + std::chrono::milliseconds(500));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(), "cannot hold process " + std::to_string(pair.agent->pid()) + ": it does not stop");
  EXPECT_LT(took.count(), 20.0);
  hold->kill_held();
  ::kill(pair.child, SIGKILL);
  EXPECT_EQ(pair.agent->wait_for(std::chrono::seconds(20)), -SIGKILL);
}

// The keeper of a hold cgroup (what frees the held tree should this program end) that has been
// stopped or has ended cannot do so: the hold then refuses to freeze, naming it, rather than hold
// a tree that would stay frozen for ever.
TEST(TreeHoldKeeperTest, AHoldWhoseKeeperIsStoppedOrGoneRefusesToFreeze) {
  for (const HoldMeans means : {HoldMeans::kCgroup2, HoldMeans::kFreezer}) {
    SCOPED_TRACE(std::string(to_string(means)));
    const std::unique_ptr<TreeHold> hold = make_tree_hold(means, kSystemProcRoot);
    if (!hold->hold({}).ok()) continue;
    // The keeper holds the files of this program's hold cgroup.
    const std::string folder = "/oxlan-hold-" + std::to_string(::getpid());
    pid_t keeper = 0;
    std::error_code error;
    for (fs::directory_iterator process("/proc", error); !error && process != fs::directory_iterator() && keeper == 0;
         process.increment(error)) {
      if (slurp(process->path() / "comm") != "oxlan-keeper\n") continue;
      std::error_code unreadable;
      for (fs::directory_iterator fd(process->path() / "fd", unreadable); !unreadable && fd != fs::directory_iterator();
           fd.increment(unreadable)) {
        std::error_code unlinked;
        const std::string target = fs::read_symlink(fd->path(), unlinked).string();
        if (target.find(folder + "/") != std::string::npos || target.find(folder + "-") != std::string::npos) {
          keeper = std::stoi(process->path().filename().string());
        }
      }
    }
    ASSERT_GT(keeper, 0);
    const std::string named = "cannot hold the agent: process " + std::to_string(keeper) +
                              ", which frees the agent should this program end, ";
    ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] {
      const auto entry = proc_info::read_proc_stat(kSystemProcRoot, keeper);
      return entry && entry->state == 'T';
    }));
    const common::Expected<void> stopped = hold->hold({});
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), named + "is stopped");
    ASSERT_EQ(::kill(keeper, SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return hold->hold({}).ok(); }));
    ASSERT_EQ(::kill(keeper, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !hold->hold({}).ok(); }));
    const common::Expected<void> gone = hold->hold({});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), named + "has ended");
  }
}

// A tracer that waits, in the kernel, where no freeze reaches it: a process that asked to trace
// its own child once the child was stopped and then frozen (by `child_hold`), which cannot take
// the trace before it thaws. Both are killed with it.
class StuckTracer {
 public:
  explicit StuckTracer(TreeHold& child_hold) {
    int told[2];
    int go[2];
    if (::pipe(told) != 0 || ::pipe(go) != 0) return;
    tracer_ = ::fork();
    if (tracer_ == 0) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::setpgid(0, 0);
        for (;;) ::pause();
      }
      char got = 0;
      if (child < 0 || ::write(told[1], &child, sizeof child) != sizeof child || ::read(go[0], &got, 1) != 1) {
        ::_exit(3);
      }
      ::_exit(::ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0 ? 0 : 4);
    }
    ::close(told[1]);
    ::close(go[0]);
    if (tracer_ > 0 && ::read(told[0], &child_, sizeof child_) == sizeof child_) {
      const bool own_group = eventually([&] {
        const auto entry = proc_info::read_proc_stat(kSystemProcRoot, child_);
        return entry && entry->group == child_;
      });
      if (const auto frozen = freeze_tree(child_, kSystemProcRoot); own_group && frozen && child_hold.hold(*frozen)) {
        frozen_child_ = *frozen;
      }
      static_cast<void>(::write(go[1], "g", 1));
    }
    ::close(told[0]);
    ::close(go[1]);
  }
  // The child first: while the tracer lives, its number is not handed on.
  ~StuckTracer() {
    if (child_ > 0) ::kill(child_, SIGKILL);
    if (tracer_ > 0) {
      ::kill(tracer_, SIGKILL);
      ::waitpid(tracer_, nullptr, 0);
    }
  }
  StuckTracer(const StuckTracer&) = delete;
  StuckTracer& operator=(const StuckTracer&) = delete;

  pid_t tracer() const { return tracer_; }
  // The child, as it was frozen; empty when it could not be.
  const std::vector<FrozenProcess>& frozen_child() const { return frozen_child_; }

 private:
  pid_t tracer_ = 0;
  pid_t child_ = 0;
  std::vector<FrozenProcess> frozen_child_;
};

// A freeze that has not taken by the caller's deadline gives up naming what has not frozen, how
// it stands and where it waits in the kernel.
TEST(TreeHoldCgroupTest, AFreezeThatDoesNotTakeNamesWhatHasNotFrozen) {
  // It lets go of the tracer's child after the tracer is gone.
  const std::unique_ptr<TreeHold> child_hold = make_tree_hold(HoldMeans::kFreezer, kSystemProcRoot);
  if (const common::Expected<void> usable = child_hold->hold({}); !usable) GTEST_SKIP() << usable.error();
  for (const HoldMeans means : {HoldMeans::kCgroup2, HoldMeans::kFreezer}) {
    SCOPED_TRACE(std::string(to_string(means)));
    const std::unique_ptr<TreeHold> hold = make_tree_hold(means, kSystemProcRoot);
    if (!hold->hold({}).ok()) continue;
    const StuckTracer stuck(*child_hold);
    ASSERT_GT(stuck.tracer(), 0);
    ASSERT_EQ(stuck.frozen_child().size(), 1u);
    const auto waiting = [&] {
      const auto entry = proc_info::read_proc_stat(kSystemProcRoot, stuck.tracer());
      return entry && entry->state == 'D' ? entry : std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return waiting().has_value(); }));
    const auto entry = waiting();
    ASSERT_TRUE(entry.has_value());
    const common::Expected<void> held = hold->hold({{stuck.tracer(), entry->start_time}},
                                                   std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    ASSERT_FALSE(held.ok());
    // Where it waits for good, read once the hold has given up: the first wait seen may have been
    // a passing one on its way there (a page brought in on a loaded machine).
    const std::string where = slurp("/proc/" + std::to_string(stuck.tracer()) + "/wchan");
    EXPECT_TRUE(held.error().starts_with("the cgroup ")) << held.error();
    EXPECT_TRUE(held.error().ends_with(" does not freeze: process " + std::to_string(stuck.tracer()) +
                                       " (state D, in " + where + ")"))
        << held.error();
    hold->kill_held();
    child_hold->release(stuck.frozen_child());
  }
}

// A hold's kill ends everything in the run's cgroup, held or not, by every means that holds by a
// cgroup (one without cgroup.kill, as the v1 freezer's, is frozen first): chains that fork, lead
// a session of their own and end without pause, the eight of them sending each other SIGCONT,
// count no heartbeat once it has returned.
TEST(TreeHoldCgroupTest, AKillEndsEverythingInTheCgroupHeldOrNot) {
  int number = 0;
  for (const HoldMeans means : {HoldMeans::kCgroup2, HoldMeans::kFreezer}) {
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::string(to_string(means)) + (held ? ", held" : ", not held"));
      // What the kill leaves running is stopped before the next case begins.
      const oxlan::testing::ChainReaper reaper;
      const std::unique_ptr<TreeHold> hold = make_tree_hold(means, kSystemProcRoot);
      if (!hold->hold({}).ok()) continue;
      TempDir dir;
      const fs::path pids = dir / ("pids-" + std::to_string(++number));
      common::ProcessOptions options;
      options.cgroup = hold->cgroup_folder();
      auto agent =
          start_process({OXLAN_TEST_AGENT, pids.string(), "0", "0", "60", "chain:8"}, options, kSystemProcRoot);
      ASSERT_TRUE(agent.ok()) << agent.error();
      ASSERT_TRUE(eventually([&] { return oxlan::testing::heartbeats(pids) > 50; }));
      if (held) {
        const auto entry = proc_info::read_proc_stat(kSystemProcRoot, agent->pid());
        ASSERT_TRUE(entry.has_value());
        const common::Expected<void> holding = hold->hold({{agent->pid(), entry->start_time}});
        ASSERT_TRUE(holding.ok()) << holding.error();
      }
      hold->kill_held();
      // Once the cgroup lists nobody (each killed process leaves it as it ends), nothing of them
      // counts a heartbeat.
      const auto listed = [&] {
        const int procs = ::openat(hold->cgroup_folder(), "cgroup.procs", O_RDONLY | O_CLOEXEC);
        if (procs < 0) return std::string("cannot be read");
        std::string text(4096, '\0');
        const ssize_t got = ::read(procs, text.data(), text.size());
        ::close(procs);
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return text;
      };
      EXPECT_TRUE(eventually([&] { return listed().empty(); })) << "the cgroup still holds " << listed();
      EXPECT_TRUE(oxlan::testing::no_heartbeat_for(pids, std::chrono::milliseconds(300))) << "the chains ran on";
      EXPECT_EQ(agent->wait_for(std::chrono::seconds(20)), -SIGKILL);
    }
  }
}

// The empty cgroup of a run whose program has ended goes once a hold is made next, even where
// another program has been handed that program's number since (here, this one): a program is
// known by its number and its start time. The cgroup of a program that runs stays.
TEST(TreeHoldCgroupTest, AHoldRemovesTheEmptyCgroupsOfRunsWhoseProgramEnded) {
  const auto self = proc_info::read_proc_stat(kSystemProcRoot, ::getpid());
  ASSERT_TRUE(self.has_value());
  for (const HoldMeans means : {HoldMeans::kCgroup2, HoldMeans::kFreezer}) {
    SCOPED_TRACE(std::string(to_string(means)));
    const std::unique_ptr<TreeHold> first = make_tree_hold(means, kSystemProcRoot);
    if (!first->hold({}).ok()) continue;
    std::error_code error;
    const fs::path parent =
        fs::read_symlink("/proc/self/fd/" + std::to_string(first->cgroup_folder()), error).parent_path();
    ASSERT_FALSE(error) << error.message();
    const std::string named = "oxlan-hold-" + std::to_string(::getpid()) + "-start-";
    const fs::path ended = parent / (named + std::to_string(self->start_time - 1) + "-0");
    const fs::path running = parent / (named + std::to_string(self->start_time) + "-999999");
    ASSERT_EQ(::mkdir(ended.c_str(), 0700), 0) << ended;
    ASSERT_EQ(::mkdir(running.c_str(), 0700), 0) << running;
    static_cast<void>(make_tree_hold(means, kSystemProcRoot));
    EXPECT_FALSE(fs::exists(ended)) << "the cgroup of a program that ended stayed";
    EXPECT_TRUE(fs::exists(running)) << "the cgroup of a program that runs went";
    ::rmdir(running.c_str());
    ::rmdir(ended.c_str());
  }
}

// The folder of a hold's cgroup, as its descriptor names it.
fs::path hold_folder(const TreeHold& hold) {
  std::error_code unread;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(hold.cgroup_folder()), unread);
}

// The pids a script wrote one per line into `file` before "ready", once it has.
std::vector<pid_t> pids_when_ready(const fs::path& file) {
  std::vector<pid_t> pids;
  if (!eventually([&] { return slurp(file).find("ready") != std::string::npos; })) return pids;
  for (const std::string& line : common::text::split(slurp(file), "\n")) {
    if (const auto pid = proc_info::parse_int(line)) pids.push_back(static_cast<pid_t>(*pid));
  }
  return pids;
}

class TreeHoldBelowTest : public ::testing::TestWithParam<HoldMeans> {};

// The cgroups an agent that may write its own makes below it and moves into (one of them frozen
// by itself, one empty) go with the run's cgroup at its end, and what they hold dies with the
// kill, which the run's own list of processes does not show them to: after a kill, and at the
// end of an agent that left them empty.
TEST_P(TreeHoldBelowTest, TheCgroupsAnAgentMakesBelowItsOwnGoWithIt) {
  const bool v2 = GetParam() == HoldMeans::kCgroup2;
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "ended");
    std::unique_ptr<TreeHold> hold = make_tree_hold(GetParam(), kSystemProcRoot);
    if (const common::Expected<void> usable = hold->hold({}); !usable) GTEST_SKIP() << usable.error();
    const fs::path folder = hold_folder(*hold);
    ASSERT_TRUE(folder.filename().string().starts_with("oxlan-hold-")) << folder;
    TempDir dir;
    const std::string pids = (dir / "pids").string();
    const std::string freeze = v2 ? "echo 1 > frozen/cgroup.freeze" : "echo FROZEN > frozen/freezer.state";
    const std::string script =
        "cd " + folder.string() + " && mkdir inner inner/deeper frozen spare || exit 3; " +
        (killed ? "sleep 300 & echo $! > inner/deeper/cgroup.procs; echo $! >> " + pids +
                      "; sleep 300 & echo $! > frozen/cgroup.procs; echo $! >> " + pids + "; " + freeze +
                      "; echo $$ >> " + pids + "; echo ready >> " + pids + "; exec sleep 300"
                : "echo $$ > inner/deeper/cgroup.procs; echo ready >> " + pids);
    common::ProcessOptions options;
    options.cgroup = hold->cgroup_folder();
    auto agent = start_process({"/bin/sh", "-c", script}, options, kSystemProcRoot);
    ASSERT_TRUE(agent.ok()) << agent.error();
    const std::vector<pid_t> started = pids_when_ready(pids);
    if (killed) {
      ASSERT_EQ(started.size(), 3u) << slurp(pids);
      const auto entry = proc_info::read_proc_stat(kSystemProcRoot, started.back());
      ASSERT_TRUE(entry.has_value());
      ASSERT_TRUE(hold->hold({{started.back(), entry->start_time}}).ok());
      hold->kill_held();
      EXPECT_EQ(agent->wait_for(std::chrono::seconds(20)), -SIGKILL);
      for (const pid_t pid : started) {
        EXPECT_TRUE(eventually([&] { return oxlan::testing::process_ended(pid); })) << pid;
      }
    } else {
      ASSERT_TRUE(started.empty()) << slurp(pids);
      EXPECT_EQ(agent->wait_for(std::chrono::seconds(20)), 0);
      ASSERT_TRUE(fs::exists(folder / "inner" / "deeper"));
    }
    hold.reset();
    EXPECT_FALSE(fs::exists(folder)) << folder;
    for (const pid_t pid : started) {
      if (!oxlan::testing::process_ended(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// A program that holds runs, as it starts (oxlan ui) and as it makes a hold, removes the run
// cgroups of programs that have gone (a number handed on names another), with the cgroups their
// agents made below them, where they hold no process; those of a program that still runs stay,
// and so do folders of other names, what still holds a process, and what lies behind a mount
// point below one.
TEST_P(TreeHoldBelowTest, TheEmptyCgroupsOfRunsWhoseProgramHasGoneAreRemoved) {
  const std::unique_ptr<TreeHold> hold = make_tree_hold(GetParam(), kSystemProcRoot);
  if (const common::Expected<void> usable = hold->hold({}); !usable) GTEST_SKIP() << usable.error();
  const fs::path parent = hold_folder(*hold).parent_path();
  const auto self = proc_info::read_proc_stat(kSystemProcRoot, ::getpid());
  ASSERT_TRUE(self.has_value());
  const auto [gone, gone_start] = oxlan::testing::ended_process();
  const std::string me = std::to_string(::getpid());
  const std::string dead = std::to_string(gone);
  const std::string dead_start = dead + "-start-" + std::to_string(gone_start);
  struct Case {
    std::string name;
    std::vector<std::string> below;
    std::vector<std::string> staying;  // of the folder and those below, what stays
  };
  const std::vector<Case> cases = {
      {"oxlan-hold-" + dead_start, {"inner", "inner/deeper", "spare"}, {}},
      {"oxlan-hold-" + me + "-start-" + std::to_string(self->start_time + 1), {"inner"}, {}},
      {"oxlan-hold-" + dead, {"inner"}, {}},
      {"oxlan-hold-" + dead + "-3", {}, {}},
      {"oxlan-hold-" + me + "-start-" + std::to_string(self->start_time) + "-97", {"inner"}, {"", "inner"}},
      {"oxlan-hold-" + me + "-96", {}, {""}},
      {"oxlan-holding-" + dead, {}, {""}},
      {"oxlan-hold-x" + dead, {}, {""}},
      {"oxlan-hold-" + dead_start + "-2", {"busy", "spare"}, {"", "busy"}},
      {"oxlan-hold-" + dead_start + "-4", {"mounted", "spare"}, {"", "mounted", "mounted/kept"}},
      {"oxlan-hold-" + dead_start + "-5", {}, {""}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::mkdir((parent / c.name).c_str(), 0700), 0) << c.name << ": " << std::strerror(errno);
    for (const std::string& below : c.below) ASSERT_EQ(::mkdir((parent / c.name / below).c_str(), 0700), 0);
  }
  // A process in one, and a file system of another kind mounted on one, with a folder in it.
  auto busy = start_process({"sleep", "300"}, {}, kSystemProcRoot);
  ASSERT_TRUE(busy.ok()) << busy.error();
  std::ofstream(parent / cases[8].name / "busy" / "cgroup.procs") << busy->pid() << std::flush;
  const fs::path mounted = parent / cases[9].name / "mounted";
  const fs::path mounted_whole = parent / cases[10].name;
  const bool mounts = ::mount("oxlan-test", mounted.c_str(), "tmpfs", 0, "size=64k") == 0 &&
                      ::mount("oxlan-test", mounted_whole.c_str(), "tmpfs", 0, "size=64k") == 0;
  if (mounts) {
    ASSERT_EQ(::mkdir((mounted / "kept").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((mounted_whole / "kept").c_str(), 0700), 0);
  }

  remove_abandoned_holds(kSystemProcRoot);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& below : c.below) {
      if (below == "mounted" && !mounts) continue;
      const bool stays = std::find(c.staying.begin(), c.staying.end(), below) != c.staying.end();
      EXPECT_EQ(fs::exists(parent / c.name / below), stays) << below;
    }
    if (!mounts && (c.name == cases[9].name || c.name == cases[10].name)) continue;
    EXPECT_EQ(fs::exists(parent / c.name), !c.staying.empty());
  }
  if (mounts) {
    EXPECT_TRUE(fs::exists(mounted / "kept"));
    EXPECT_TRUE(fs::exists(mounted_whole / "kept"));
  }
  for (const fs::path& mount_point : {mounted, mounted_whole}) ::umount2(mount_point.c_str(), MNT_DETACH);
  busy->kill_group();
  static_cast<void>(busy->finish());
  for (const Case& c : cases) {
    eventually([&] { return ::rmdir((parent / c.name / "busy").c_str()) == 0 || errno == ENOENT; });
    for (auto below = c.below.rbegin(); below != c.below.rend(); ++below) ::rmdir((parent / c.name / *below).c_str());
    ::rmdir((parent / c.name).c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(CgroupMeans, TreeHoldBelowTest, ::testing::Values(HoldMeans::kCgroup2, HoldMeans::kFreezer),
                         [](const ::testing::TestParamInfo<HoldMeans>& info) {
                           return std::string(to_string(info.param));
                         });

}  // namespace
}  // namespace oxlan::proc_control
