// One full observation (descendants, connections, open files, I/O counters, CPU and memory) of
// a live 20-process tree of `sleep` processes that hold loopback connections, by the Linux
// monitor: CPU per observation, this program's and every program it starts, against the
// 2 ms budget; beside it the CPU of one `ss -tnp` run and of a first observation (whose
// process table is not yet remembered).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>

#include "bench_support.hpp"
#include "common/context.hpp"
#include "proc_control/system_world.hpp"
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

std::unique_ptr<oxlan::sensor::LinuxMonitor> probed_monitor() {
  auto monitor = std::make_unique<oxlan::sensor::LinuxMonitor>(oxlan::proc_control::system_context(),
                                                               oxlan::proc_info::make_netlink_tcp_source());
  monitor->detect_capabilities();
  return monitor;
}

// The figure of the last (longest) run of each benchmark, for the summary.
double g_observation_ms = -1.0;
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
  std::printf("sensor: a first observation (whole process table read): %.3f ms CPU\n", g_first_observation_ms);
  std::printf("sensor: one `ss -tnp` run: %.3f ms CPU, the program's own included\n", g_ss_ms);
  if (g_observation_ms >= kBudgetMs) {
    std::printf("sensor: OVER BUDGET\n");
    return 1;
  }
  return 0;
}
