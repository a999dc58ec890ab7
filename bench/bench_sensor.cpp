// One full observation (descendants, connections, open files, I/O counters, and the CPU and
// memory of the whole tree) of a live 20-process tree of `sleep` processes that hold loopback
// connections, by the Linux monitor: CPU per observation, this program's and every program it
// starts, against the 2 ms budget of the live watch's look. Beside it:
// - the same at the watch's pace (a look every half second of its clock), where the tree's
//   proportional sets (PSS) are read again every kPssMaxAge seconds, also against the budget;
//   and a look that reads every one of them again (after a member left or its memory moved);
// - a look at a swarm of processes holding 8 x 5,000 descriptors once they have been read:
//   every folder listed, 16,384 of them read again in turn (the price of a tree that holds that
//   many); and the same when they are all on memory files;
// - a look that finds 16,000 new descriptors in one process, 64,000 in four (near the most a look
//   reads), and 100,000 in seven (past it: the look fails once it has listed them), each read at
//   the look that finds them, by a monitor that has not looked at the tree before;
// - a look at a process of 200 threads that share its descriptor table, and the same when one of
//   them holds a table of its own;
// - a look at a process holding 3,000 descriptors once read (each read again at every look), and
//   the looks at an agent that opens nothing (one process holding its three standard
//   descriptors), at the watch's pace: what watching costs a quiet agent;
// - looks at 100, 400 and 800 workers sharing the pages their parent wrote before it forked them,
//   each reading every worker's share again (CPU per process: it stays the same as the tree
//   grows), the first look at 400 of them, and the looks at 400 of which one ends and another
//   comes before each look;
// - looks at 800 workers sharing 300 MiB against 800 sharing nothing: their memory counted in the
//   cgroup a run's hold counts it in (its cost the same however much they share), and read worker
//   by worker, every share again (the kernel walks every page a worker maps to tell its share);
// - one `ss -tnp` run and a first observation (whose process table is not yet remembered).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "proc_control/system_world.hpp"
#include "proc_control/tree_hold.hpp"
#include "proc_info/memory_tracker.hpp"
#include "proc_info/sock_diag.hpp"
#include "sensor/linux_monitor.hpp"
#include "support/sleep_tree.hpp"

namespace {

using oxlan::testing::SleepTree;

constexpr double kBudgetMs = 2.0;

// CPU seconds of this process (all threads) and of its reaped children.
double cpu_seconds() {
  const auto seconds = [](const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self) + seconds(children);
}

SleepTree& tree() {
  static SleepTree live(SleepTree::twenty(), {"/proc/self/status"});
  return live;
}

std::unique_ptr<oxlan::sensor::LinuxMonitor> probed_monitor(
    const oxlan::common::Context& context = oxlan::proc_control::system_context()) {
  auto monitor = std::make_unique<oxlan::sensor::LinuxMonitor>(context, oxlan::proc_info::make_netlink_tcp_source());
  monitor->detect_capabilities();
  return monitor;
}

// Processes below one root, each holding `descriptors` more (of /dev/null, or with
// `memory_files` of a memfd of its own holding 1 MiB) while it sleeps.
class Swarm {
 public:
  Swarm(int processes, int descriptors, bool memory_files = false) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    root_ = ::fork();
    if (root_ == 0) {
      ::setpgid(0, 0);
      for (int i = 0; i < processes; ++i) {
        if (::fork() != 0) continue;
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        const int held = memory_files ? ::memfd_create("swarm", 0) : ::open("/dev/null", O_RDONLY);
        const std::string mebibyte(1 << 20, 'x');
        if (memory_files && ::write(held, mebibyte.data(), mebibyte.size()) != static_cast<ssize_t>(mebibyte.size())) {
          ::_exit(3);
        }
        for (int d = 0; d < descriptors; ++d) {
          if (::fcntl(held, F_DUPFD, 3) < 0) ::_exit(3);
        }
        if (::write(ready[1], "r", 1) != 1) ::_exit(3);
        for (;;) ::pause();
      }
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    for (int i = 0; i < processes; ++i) {
      if (::read(ready[0], &got, 1) != 1) throw std::runtime_error("swarm broke");
    }
    ::close(ready[0]);
  }
  ~Swarm() {
    ::kill(-root_, SIGKILL);
    ::kill(root_, SIGKILL);
    ::waitpid(root_, nullptr, 0);
  }
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;
  pid_t root() const { return root_; }

 private:
  pid_t root_ = -1;
};

// The figure of the last (longest) run of each benchmark, for the summary.
double g_observation_ms = -1.0;
double g_paced_ms = -1.0;
double g_rereading_ms = -1.0;
double g_swarm_ms = -1.0;
double g_memory_swarm_ms = -1.0;
double g_first_observation_ms = -1.0;
double g_ss_ms = -1.0;

double report(benchmark::State& state, double spent) {
  const double per_run_ms = spent / static_cast<double>(state.iterations()) * 1e3;
  state.counters["cpu_ms_incl_children"] = per_run_ms;
  return per_run_ms;
}

void BM_FullObservation(benchmark::State& state) {
  auto monitor = probed_monitor();
  const pid_t root = tree().root();
  monitor->observe(root);  // the process table is remembered from here on
  std::size_t connections = 0;
  const double before = cpu_seconds();
  for (auto _ : state) {
    const oxlan::sensor::Observation observation = monitor->observe(root);
    connections = observation.connections.size();
    benchmark::DoNotOptimize(observation);
  }
  g_observation_ms = report(state, cpu_seconds() - before);
  state.counters["connections"] = static_cast<double>(connections);
}
BENCHMARK(BM_FullObservation)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// Looks at the live watch's pace, half a second of its clock apart: the tree's proportional
// sets are read again once every kPssMaxAge (`seconds_per_look` 0.5), or at every look (the most
// a tree whose memory keeps moving costs).
void observe_at_pace(benchmark::State& state, double seconds_per_look, double& figure) {
  oxlan::common::ManualClock clock;
  const oxlan::common::Context& context = oxlan::proc_control::system_context();
  const oxlan::common::Context manual{context.launcher,    context.lookup, context.containers, clock,
                                      context.environment, context.paths,  context.proc_root};
  auto monitor = probed_monitor(manual);
  const pid_t root = tree().root();
  monitor->observe(root);
  const double before = cpu_seconds();
  for (auto _ : state) {
    clock.advance(seconds_per_look);
    benchmark::DoNotOptimize(monitor->observe(root));
  }
  figure = report(state, cpu_seconds() - before);
}

void BM_ObservationAtTheWatchsPace(benchmark::State& state) {
  observe_at_pace(state, 0.5, g_paced_ms);
}
BENCHMARK(BM_ObservationAtTheWatchsPace)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_ObservationReadingEveryShareAgain(benchmark::State& state) {
  observe_at_pace(state, oxlan::proc_info::kPssMaxAge, g_rereading_ms);
}
BENCHMARK(BM_ObservationReadingEveryShareAgain)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_SwarmLookOnceReadInFull(benchmark::State& state) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 5100) {
    state.SkipWithError("descriptor limit too low");
    return;
  }
  const Swarm swarm(8, 5000);
  auto monitor = probed_monitor();
  monitor->observe(swarm.root());  // the first reading
  std::size_t unread = 0;
  const double before = cpu_seconds();
  for (auto _ : state) {
    const oxlan::sensor::Observation observation = monitor->observe(swarm.root());
    unread = observation.degraded.size();
    benchmark::DoNotOptimize(observation);
  }
  g_swarm_ms = report(state, cpu_seconds() - before);
  state.counters["blind_spots"] = static_cast<double>(unread);
}
BENCHMARK(BM_SwarmLookOnceReadInFull)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(20);

// The same swarm when every descriptor is on a memory file: each is measured again at every look
// (at most kLookMemoryFiles of them a look).
void BM_MemoryFileSwarmLook(benchmark::State& state) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 5100) {
    state.SkipWithError("descriptor limit too low");
    return;
  }
  const Swarm swarm(8, 5000, true);
  auto monitor = probed_monitor();
  for (int look = 0; look < 10; ++look) monitor->observe(swarm.root());
  double memory_mb = 0.0;
  const double before = cpu_seconds();
  for (auto _ : state) {
    const oxlan::sensor::Observation observation = monitor->observe(swarm.root());
    memory_mb = observation.usage.memory_mb;
    benchmark::DoNotOptimize(observation);
  }
  g_memory_swarm_ms = report(state, cpu_seconds() - before);
  state.counters["memory_mb"] = memory_mb;
}
BENCHMARK(BM_MemoryFileSwarmLook)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(20);

// A look by a monitor that has not seen the swarm before, at `processes` holding `descriptors`
// each: all of them are new to it. The monitor is made outside the timing.
void look_at_new_descriptors(benchmark::State& state, int processes, int descriptors, double& figure) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < static_cast<rlim_t>(descriptors) + 100) {
    state.SkipWithError("descriptor limit too low");
    return;
  }
  const Swarm swarm(processes, descriptors);
  double spent = 0.0;
  bool failed = false;
  for (auto _ : state) {
    state.PauseTiming();
    auto monitor = probed_monitor();
    state.ResumeTiming();
    const double before = cpu_seconds();
    const oxlan::sensor::Observation observation = monitor->observe(swarm.root());
    spent += cpu_seconds() - before;
    failed = observation.failure.has_value();
    benchmark::DoNotOptimize(observation);
  }
  figure = report(state, spent);
  state.counters["failed"] = failed ? 1.0 : 0.0;
}

double g_new_16000_ms = -1.0;
double g_new_64000_ms = -1.0;
double g_new_100000_ms = -1.0;
double g_quiet_ms = -1.0;

void BM_LookAt16000NewDescriptors(benchmark::State& state) {
  look_at_new_descriptors(state, 1, 16000, g_new_16000_ms);
}
BENCHMARK(BM_LookAt16000NewDescriptors)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(10);

void BM_LookAt64000NewDescriptors(benchmark::State& state) {
  look_at_new_descriptors(state, 4, 16000, g_new_64000_ms);
}
BENCHMARK(BM_LookAt64000NewDescriptors)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(10);

void BM_LookAt100000NewDescriptors(benchmark::State& state) {
  look_at_new_descriptors(state, 7, 14286, g_new_100000_ms);
}
BENCHMARK(BM_LookAt100000NewDescriptors)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(10);

// A process holding 3,000 descriptors (a build's files, say) once they have been read: each look
// reads every one of them again, a number closed and opened again between two looks being on
// another file.
double g_holding_ms = -1.0;
void BM_LookAtAProcessHolding3000Descriptors(benchmark::State& state) {
  const Swarm holder(1, 3000);
  auto monitor = probed_monitor();
  monitor->observe(holder.root());
  const double before = cpu_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(monitor->observe(holder.root()));
  g_holding_ms = report(state, cpu_seconds() - before);
}
BENCHMARK(BM_LookAtAProcessHolding3000Descriptors)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A process of 200 threads that share its descriptor table (100 descriptors), the last started of
// them with a table of its own (`apart`), once read: each look lists the threads and asks the
// kernel which share a table, and reads the other table as it reads the process's.
class Threaded {
 public:
  explicit Threaded(bool apart) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int held = ::open("/dev/null", O_RDONLY);
      for (int d = 0; d < 100; ++d) {
        if (::fcntl(held, F_DUPFD, 3) < 0) ::_exit(3);
      }
      for (int i = 0; i < 199; ++i)
        std::thread([] {
          for (;;) ::pause();
        }).detach();
      std::thread([apart, &ready] {
        if (apart && ::unshare(CLONE_FILES) != 0) ::_exit(3);
        if (::write(ready[1], "r", 1) != 1) ::_exit(3);
        for (;;) ::pause();
      }).detach();
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    if (::read(ready[0], &got, 1) != 1) throw std::runtime_error("threads broke");
    ::close(ready[0]);
  }
  ~Threaded() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Threaded(const Threaded&) = delete;
  Threaded& operator=(const Threaded&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

void BM_LookAtAProcessOf200Threads(benchmark::State& state) {
  const Threaded threads(state.range(0) != 0);
  auto monitor = probed_monitor();
  monitor->observe(threads.pid());
  const double before = cpu_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(monitor->observe(threads.pid()));
  report(state, cpu_seconds() - before);
}
BENCHMARK(BM_LookAtAProcessOf200Threads)
    ->ArgName("apart")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

// An agent that opens nothing, looked at at the watch's pace.
void BM_LookAtAQuietAgent(benchmark::State& state) {
  oxlan::common::ManualClock clock;
  const oxlan::common::Context& context = oxlan::proc_control::system_context();
  const oxlan::common::Context manual{context.launcher,    context.lookup, context.containers, clock,
                                      context.environment, context.paths,  context.proc_root};
  const Swarm quiet(0, 0);
  auto monitor = probed_monitor(manual);
  monitor->observe(quiet.root());
  const double before = cpu_seconds();
  for (auto _ : state) {
    clock.advance(0.5);
    benchmark::DoNotOptimize(monitor->observe(quiet.root()));
  }
  g_quiet_ms = report(state, cpu_seconds() - before);
}
BENCHMARK(BM_LookAtAQuietAgent)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// Workers forked from one parent that wrote `shared_mib` MiB before it forked them (a pool of
// Python workers, say): each is resident with all of it, and holds a sliver of its own. Once
// asked (renew), one worker ends and the parent forks another in its place.
class Sharers {
 public:
  // Inside the cgroups of `hold`, when given, from before the parent writes.
  Sharers(int processes, int shared_mib, const oxlan::proc_control::TreeHold* hold = nullptr) {
    int ready[2];
    int asks[2];
    if (::pipe(ready) != 0 || ::pipe(asks) != 0) throw std::runtime_error("pipe");
    root_ = ::fork();
    if (root_ == 0) {
      ::setpgid(0, 0);
      ::signal(SIGCHLD, SIG_IGN);  // ended workers are reaped by the kernel
      ::close(ready[0]);
      ::close(asks[1]);
      if (hold != nullptr) {
        for (const int folder : {hold->cgroup_folder(), hold->memory_cgroup_folder()}) {
          const int procs = ::openat(folder, "cgroup.procs", O_WRONLY | O_CLOEXEC);
          if (procs < 0 || ::write(procs, "0", 1) != 1) ::_exit(3);
          ::close(procs);
        }
      }
      const std::size_t bytes = static_cast<std::size_t>(shared_mib) << 20;
      if (bytes > 0) {
        char* memory =
            static_cast<char*>(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (memory == MAP_FAILED) ::_exit(3);
        for (std::size_t at = 0; at < bytes; at += 4096) memory[at] = 1;
      }
      const auto worker = [&] {
        if (::fork() != 0) return;
        const pid_t self = ::getpid();
        if (::write(ready[1], &self, sizeof self) != sizeof self) ::_exit(3);
        for (;;) ::pause();
      };
      for (int i = 0; i < processes; ++i) worker();
      for (char asked = 0; ::read(asks[0], &asked, 1) == 1;) worker();
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(asks[0]);
    ready_ = ready[0];
    asks_ = asks[1];
    for (int i = 0; i < processes; ++i) workers_.push_back(next_worker());
  }
  ~Sharers() {
    ::close(asks_);
    ::close(ready_);
    ::kill(-root_, SIGKILL);
    ::kill(root_, SIGKILL);
    ::waitpid(root_, nullptr, 0);
  }
  Sharers(const Sharers&) = delete;
  Sharers& operator=(const Sharers&) = delete;
  pid_t root() const { return root_; }
  // The oldest worker ends, and a new one is there once this returns.
  void renew() {
    ::kill(workers_[next_], SIGKILL);
    if (::write(asks_, "r", 1) != 1) throw std::runtime_error("sharers broke");
    workers_[next_] = next_worker();
    next_ = (next_ + 1) % workers_.size();
  }

 private:
  pid_t next_worker() {
    pid_t pid = -1;
    if (::read(ready_, &pid, sizeof pid) != sizeof pid) throw std::runtime_error("sharers broke");
    return pid;
  }
  pid_t root_ = -1;
  int ready_ = -1;
  int asks_ = -1;
  std::vector<pid_t> workers_;
  std::size_t next_ = 0;
};

// The looks of a monitor new to `sharers` at the watch's pace: `every_share` reads every worker's
// share again at each look (as a look does after one of them grew, or every kPssMaxAge), `churn`
// has one worker end and another come before each look. The first look is outside the timing.
// `memory_cgroup`: the folder of the cgroup the workers' memory is counted in; -1: none.
struct SharerLooks {
  double first_ms = 0.0;     // CPU of the first look
  double per_look_ms = 0.0;  // CPU per look
  double memory_mb = 0.0;    // the last look's figure
};
SharerLooks time_looks(benchmark::State& state, Sharers& sharers, bool every_share, bool churn,
                       int memory_cgroup = -1) {
  oxlan::common::ManualClock clock;
  const oxlan::common::Context& context = oxlan::proc_control::system_context();
  const oxlan::common::Context manual{context.launcher,    context.lookup, context.containers, clock,
                                      context.environment, context.paths,  context.proc_root};
  auto monitor = probed_monitor(manual);
  if (memory_cgroup >= 0) monitor->count_memory_in(sharers.root(), memory_cgroup);
  SharerLooks looks;
  const double first_start = cpu_seconds();
  looks.memory_mb = monitor->observe(sharers.root()).usage.memory_mb;
  looks.first_ms = (cpu_seconds() - first_start) * 1e3;
  double spent = 0.0;
  for (auto _ : state) {
    if (churn) {
      state.PauseTiming();
      sharers.renew();
      state.ResumeTiming();
    }
    clock.advance(every_share ? oxlan::proc_info::kPssMaxAge : 0.5);
    const double before = cpu_seconds();
    const oxlan::sensor::Observation observation = monitor->observe(sharers.root());
    spent += cpu_seconds() - before;
    looks.memory_mb = observation.usage.memory_mb;
    benchmark::DoNotOptimize(observation);
  }
  looks.per_look_ms = report(state, spent);
  state.counters["memory_mb"] = looks.memory_mb;
  return looks;
}

// Looks at workers sharing 16 MiB; the figure is CPU per look.
double g_sharers_whole_us = -1.0;  // per worker
double g_sharers_first_us = -1.0;  // per worker
double g_sharers_churn_ms = -1.0;
double g_sharers_memory_mb = -1.0;
double g_sharers_resident_mb = -1.0;

void look_at_sharers(benchmark::State& state, bool every_share, bool churn) {
  const int processes = static_cast<int>(state.range(0));
  Sharers sharers(processes, 16);
  const SharerLooks looks = time_looks(state, sharers, every_share, churn);
  const double per_look_ms = looks.per_look_ms;
  state.counters["us_per_process"] = per_look_ms * 1e3 / (processes + 1);
  if (processes != 400) return;
  if (every_share) {
    g_sharers_whole_us = per_look_ms * 1e3 / (processes + 1);
    g_sharers_first_us = looks.first_ms * 1e3 / (processes + 1);
    g_sharers_memory_mb = looks.memory_mb;
    const auto monitor = probed_monitor();
    double resident_mb = 0.0;
    for (const oxlan::sensor::ChildProcess& child : monitor->get_descendants(sharers.root())) {
      resident_mb += monitor->get_resource_usage(child.pid).memory_mb;
    }
    g_sharers_resident_mb = resident_mb;
  } else if (churn) {
    g_sharers_churn_ms = per_look_ms;
  }
}

void BM_LookAtSharersReadingEveryShare(benchmark::State& state) {
  look_at_sharers(state, true, false);
}
BENCHMARK(BM_LookAtSharersReadingEveryShare)
    ->ArgName("workers")
    ->Arg(100)
    ->Arg(400)
    ->Arg(800)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(10);

void BM_LookAtSharersOneComingOneGoing(benchmark::State& state) {
  look_at_sharers(state, false, true);
}
BENCHMARK(BM_LookAtSharersOneComingOneGoing)
    ->ArgName("workers")
    ->Arg(400)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(40);

// Looks at 800 workers sharing `state.range(0)` MiB, every share read again at each look; counted
// in the cgroup a run's hold counts its memory in (`in_cgroup`), or worker by worker.
double g_large_sharers_ms[2][2] = {{-1.0, -1.0}, {-1.0, -1.0}};  // [in_cgroup][shares anything]
double g_large_sharers_mb[2][2] = {{-1.0, -1.0}, {-1.0, -1.0}};

void look_at_large_sharers(benchmark::State& state, bool in_cgroup) {
  const int shared_mib = static_cast<int>(state.range(0));
  std::unique_ptr<oxlan::proc_control::TreeHold> hold;
  if (in_cgroup) {
    hold = oxlan::proc_control::make_cgroup_hold(oxlan::proc_control::system_context().proc_root);
    if (!hold || hold->memory_cgroup_folder() < 0) {
      state.SkipWithError("no cgroup here counts a run's memory (root, and a memory controller)");
      return;
    }
  }
  Sharers sharers(800, shared_mib, hold.get());
  const SharerLooks looks = time_looks(state, sharers, true, false, hold ? hold->memory_cgroup_folder() : -1);
  g_large_sharers_ms[in_cgroup ? 1 : 0][shared_mib > 0 ? 1 : 0] = looks.per_look_ms;
  g_large_sharers_mb[in_cgroup ? 1 : 0][shared_mib > 0 ? 1 : 0] = looks.memory_mb;
}

void BM_LookAt800SharersCountedInTheirCgroup(benchmark::State& state) {
  look_at_large_sharers(state, true);
}
BENCHMARK(BM_LookAt800SharersCountedInTheirCgroup)
    ->ArgName("shared_mib")
    ->Arg(300)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(10);

void BM_LookAt800SharersReadByProcess(benchmark::State& state) {
  look_at_large_sharers(state, false);
}
BENCHMARK(BM_LookAt800SharersReadByProcess)
    ->ArgName("shared_mib")
    ->Arg(300)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3);

void BM_FirstObservation(benchmark::State& state) {
  const pid_t root = tree().root();
  double spent = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    auto monitor = probed_monitor();
    state.ResumeTiming();
    const double before = cpu_seconds();
    benchmark::DoNotOptimize(monitor->observe(root));
    spent += cpu_seconds() - before;
  }
  g_first_observation_ms = report(state, spent);
}
BENCHMARK(BM_FirstObservation)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->Iterations(20);

void BM_SsProgram(benchmark::State& state) {
  tree();
  oxlan::common::ProcessOptions options;
  options.timeout = std::chrono::seconds(5);
  const double before = cpu_seconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(oxlan::proc_control::system_context().launcher.run({"ss", "-tnp"}, options));
  }
  g_ss_ms = report(state, cpu_seconds() - before);
}
BENCHMARK(BM_SsProgram)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  if (!oxlan::bench::run_registered(argc, argv)) return 1;
  std::printf("sensor: one full observation of a 20-process tree: %.3f ms CPU (budget %.1f ms)\n", g_observation_ms,
              kBudgetMs);
  std::printf(
      "sensor: the same at the watch's pace, the tree's proportional sets read once in %.0f s: %.3f ms CPU "
      "(budget %.1f ms)\n",
      oxlan::proc_info::kPssMaxAge, g_paced_ms, kBudgetMs);
  std::printf("sensor: a look that reads every member's proportional set again: %.3f ms CPU\n", g_rereading_ms);
  std::printf("sensor: one look at 8 processes holding 5,000 descriptors each, once read: %.3f ms CPU\n", g_swarm_ms);
  std::printf("sensor: the same when every descriptor is on a memfd: %.3f ms CPU\n", g_memory_swarm_ms);
  std::printf("sensor: a first observation (whole process table read): %.3f ms CPU\n", g_first_observation_ms);
  std::printf("sensor: a look that finds 16,000 new descriptors (a first look, process table included): %.3f ms CPU\n",
              g_new_16000_ms);
  std::printf("sensor: the same at 64,000 new descriptors in four processes: %.3f ms CPU\n", g_new_64000_ms);
  std::printf("sensor: the same at 100,000 in seven, past the most a look reads (it fails): %.3f ms CPU\n",
              g_new_100000_ms);
  std::printf("sensor: a look at a process holding 3,000 descriptors, once read: %.3f ms CPU\n", g_holding_ms);
  std::printf(
      "sensor: a look at an agent that opens nothing, at the watch's pace: %.3f ms CPU (%.2f%% of a "
      "processor at two looks a second)\n",
      g_quiet_ms, g_quiet_ms * 2.0 / 10.0);
  std::printf("sensor: one `ss -tnp` run: %.3f ms CPU, the program's own included\n", g_ss_ms);
  std::printf(
      "sensor: 400 workers sharing 16 MiB (%.0f MB resident added up), counted at %.1f MB: a look that reads "
      "every share costs %.1f us CPU per process (the first look, by a new monitor, %.1f us); a look after one "
      "came and one went, %.3f ms in all\n",
      g_sharers_resident_mb, g_sharers_memory_mb, g_sharers_whole_us, g_sharers_first_us, g_sharers_churn_ms);
  std::printf(
      "sensor: 800 workers sharing 300 MiB, counted in their cgroup: %.3f ms CPU a look (%.0f MB); sharing nothing: "
      "%.3f ms (%.0f MB)\n",
      g_large_sharers_ms[1][1], g_large_sharers_mb[1][1], g_large_sharers_ms[1][0], g_large_sharers_mb[1][0]);
  std::printf(
      "sensor: the same read worker by worker, every share again: %.3f ms CPU a look (%.0f MB); sharing nothing: "
      "%.3f ms (%.0f MB)\n",
      g_large_sharers_ms[0][1], g_large_sharers_mb[0][1], g_large_sharers_ms[0][0], g_large_sharers_mb[0][0]);
  if (g_observation_ms >= kBudgetMs || g_paced_ms >= kBudgetMs) {
    std::printf("sensor: OVER BUDGET\n");
    return 1;
  }
  return 0;
}
