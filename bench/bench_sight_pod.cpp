// ScreenshotThreatAnalyzer::analyze_text over page texts of 64 KiB to 1 MiB: the time per call
// (budget: under 20 ms for 1 MiB) and its growth with the size (expected linear). The pages are
// ordinary prose that hits no row, so every pattern scans the whole text: the slowest case.
// The whole-process time of `oxlan-module sight_pod` is measured by bench_sight_pod.sh.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
