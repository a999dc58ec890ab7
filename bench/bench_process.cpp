// The cost of the process runner's bookkeeping: one /proc scan, a run that leaves nothing
// behind, a run that leaves one process behind, and killing a 20-process tree.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/process.hpp"
#include "proc_control/process_tree.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/process_table.hpp"

namespace {

using namespace oxlan::proc_control;
using oxlan::proc_info::kSystemProcRoot;
using oxlan::proc_info::ProcessTable;

// Adds user and system time, whole seconds and microseconds apart: 1 s 250000 us of user time with
// 0 s 500000 us of system time gives 1.75.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_ProcScan(benchmark::State& state) {
  std::size_t processes = 0;
  // The counter set after the loop holds the last scan's entry count, and a failed scan counts as
  // 0.
  for (auto _ : state) {
    const auto table = ProcessTable::scan(kSystemProcRoot);
    processes = table ? table->entries().size() : 0;
    benchmark::DoNotOptimize(processes);
  }
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_ProcScan)->Unit(benchmark::kMillisecond);

// Our own CPU time per run (the children's is the program's, not the runner's).
void run_and_count(benchmark::State& state, const std::vector<std::string>& argv) {
  // Read once before the loop and once after it, so the difference divided by the iterations is a
  // mean per run.
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  int leftovers = 0;
  for (auto _ : state) leftovers = run_process(argv, {}, kSystemProcRoot).leftovers_stopped;
  state.counters["runner_cpu_ms"] =
      (cpu_seconds(RUSAGE_SELF) - cpu_before) * 1e3 / static_cast<double>(state.iterations());
  state.counters["leftovers"] = leftovers;
}

void BM_RunNothingLeft(benchmark::State& state) {
  run_and_count(state, {"/bin/true"});
}
BENCHMARK(BM_RunNothingLeft)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunOneLeftover(benchmark::State& state) {
  // The shell exits at once while setsid moves the sleep into a session of its own, so the sleep
  // outlives the command that started it.
  run_and_count(state, {"/bin/sh", "-c", "setsid sleep 300 &"});
}
BENCHMARK(BM_RunOneLeftover)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KillTreeOf20(benchmark::State& state) {
  std::size_t killed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Nineteen sleeps plus the shell make the 20 processes; the final wait keeps the shell alive
    // as the root of the tree.
    auto child = start_process(
        {"/bin/sh", "-c", "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19; do sleep 300 & done; wait"}, {},
        kSystemProcRoot);
    // The shell forks its children one by one, so the clock resumes only when all 19 are visible;
    // otherwise a smaller tree would be timed.
    while (child && oxlan::proc_info::descendants(child->pid(), kSystemProcRoot).size() < 19)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
    killed = kill_tree(child->pid(), kSystemProcRoot).value_or(0);
    state.PauseTiming();
    // Waiting for the killed shell to end stays outside the measured time.
    child->wait();
    state.ResumeTiming();
  }
  state.counters["killed"] = static_cast<double>(killed);
}
BENCHMARK(BM_KillTreeOf20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
