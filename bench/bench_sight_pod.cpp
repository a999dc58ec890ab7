// ScreenshotThreatAnalyzer::analyze_text over page texts of 64 KiB to 1 MiB: the time per call
// (budget: under 20 ms for 1 MiB) and its growth with the size (expected linear). The pages are
// ordinary prose that hits no row, so every pattern scans the whole text: the slowest case.
// Also the demonstration: its own work in this process, and the whole-process time of
// `oxlan-module sight_pod` (budget: a median under 15 ms) beside /bin/true as the cost of
// starting any process on this machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "sight_pod/demo.hpp"
#include "sight_pod/page_analyzer.hpp"

namespace {

using oxlan::sight_pod::ScreenshotThreatAnalyzer;

std::string page_text(std::size_t size) {
  static const std::string kParagraph =
      "The quarterly report covers shipping volumes across the northern routes. Readers can compare the "
      "figures with last year's tables, which list every port, vessel class and cargo category. "
      "Questions about the methods go to the statistics office; corrections are published monthly.\n";
  std::string text;
  text.reserve(size + kParagraph.size());
  while (text.size() < size) text += kParagraph;
  text.resize(size);
  return text;
}

void BM_AnalyzeText(benchmark::State& state) {
  const ScreenshotThreatAnalyzer analyzer;
  const std::string text = page_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(analyzer.analyze_text(text, "https://reports.example.org/q3"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AnalyzeText)
    ->RangeMultiplier(2)
    ->Range(64 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The demonstration's own work, without starting a process: the part of the whole-process time
// that this library adds to the program's start-up.
void BM_DemoInProcess(benchmark::State& state) {
  oxlan::common::Logger::get("oxlan").set_level(oxlan::common::LogLevel::kCritical);
  struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
  } buffer;
  std::ostream out(&buffer);
  for (auto _ : state) oxlan::sight_pod::demo(out, oxlan::common::system_clock());
}
BENCHMARK(BM_DemoInProcess)->Unit(benchmark::kMillisecond);

// Starts the program with its output thrown away and waits for it; false when it fails.
bool run_process(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void whole_process(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    if (!run_process(argv)) {
      state.SkipWithError("the program failed");
      break;
    }
  }
}

void BM_Process_BinTrue(benchmark::State& state) {
  whole_process(state, {"/bin/true"});
}
void BM_Process_SightPodDemo(benchmark::State& state) {
  whole_process(state, {OXLAN_BINARY_DIR "/bin/oxlan-module", "sight_pod"});
}
BENCHMARK(BM_Process_BinTrue)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(40)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Process_SightPodDemo)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(40)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
