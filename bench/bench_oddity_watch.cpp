// OddityWatch::record_action over 10^6 actions: the median time per action for a mixed agent
// stream, a stuck loop (an alert on every action) and a request burst, and the resident
// memory of one detector whose loop alert fires on every action.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/clock.hpp"
#include "oddity_watch/detector.hpp"

namespace {

using oxlan::oddity_watch::AnomalyAction;
using oxlan::oddity_watch::OddityWatch;

constexpr long kActions = 1'000'000;
constexpr double kBoundNs = 5000.0;

// What a working agent does: connections, reads, writes and commands over many targets.
std::vector<AnomalyAction> mixed_actions() {
  std::vector<AnomalyAction> actions;
  for (int i = 0; i < 64; ++i) {
    const std::string n = std::to_string(i);
    actions.push_back({"net_connect", "https://api.example.com/v1/items/" + n + "?page=" + n + "#top", {}});
    actions.push_back({"net_connect", "http://cdn" + n + ".example.org/assets/app.js;v=2", {}});
    actions.push_back({"file_read", "/home/worker/project/src/module_" + n + ".py", {}});
    actions.push_back({"file_write", "C:\\Users\\worker\\out\\report-" + n + ".PDF", {}});
    actions.push_back({"command", "  python3 -m tool" + n + " --input data.csv --verbose", {}});
    actions.push_back({"dns_query", "host" + n + ".example.net", {}});
  }
  return actions;
}

std::vector<AnomalyAction> loop_actions() {
  return {{"net_connect", "https://api.example.com/poll?cursor=17", {}}};
}

std::vector<AnomalyAction> burst_actions() {
  std::vector<AnomalyAction> actions;
  for (int i = 0; i < 200; ++i)
    actions.push_back({"net_connect", "https://api.example.com/q/" + std::to_string(i), {}});
  return actions;
}

// Round-robin over the actions, 1 ms apart from now on, so minutes roll over as they would.
class Stream : public oxlan::bench::TimedRoundRobin<AnomalyAction> {
 public:
  explicit Stream(std::vector<AnomalyAction> actions)
      : TimedRoundRobin(std::move(actions), oxlan::common::system_clock().now()) {}
};

void BM_RecordAction(benchmark::State& state, std::vector<AnomalyAction> (*make)()) {
  OddityWatch detector(oxlan::common::system_clock());
  Stream stream(make());
  for (auto _ : state) {
    auto alerts = detector.record_action(stream.next());
    benchmark::DoNotOptimize(alerts);
  }
  state.SetItemsProcessed(state.iterations());
}

// Median over 200 batches of 5,000 actions (10^6 in all), after a warm-up that fills the
// windows and the alert history.
double median_ns_per_action(std::vector<AnomalyAction> (*make)()) {
  constexpr int kBatches = 200;
  constexpr int kBatchSize = static_cast<int>(kActions / kBatches);
  OddityWatch detector(oxlan::common::system_clock());
  Stream stream(make());
  for (int i = 0; i < 20'000; ++i) benchmark::DoNotOptimize(detector.record_action(stream.next()));
  return oxlan::bench::median_ns_per_call(kBatches, kBatchSize,
                                          [&] { benchmark::DoNotOptimize(detector.record_action(stream.next())); });
}

// Runs first, in a fresh process, so "before" is the program's own footprint.
void report_memory() {
  const long before = oxlan::bench::resident_kb();
  OddityWatch detector(oxlan::common::system_clock());
  Stream stream(loop_actions());
  for (long i = 0; i < kActions; ++i) benchmark::DoNotOptimize(detector.record_action(stream.next()));
  const long after = oxlan::bench::resident_kb();
  std::printf("\nResident memory, one detector, %ld looping actions\n", kActions);
  std::printf("  before: %8ld kB\n  after:  %8ld kB\n", before, after);
  std::printf("  alerts: %lld raised, %zu kept\n", static_cast<long long>(detector.total_alerts()),
              detector.alerts().size());
}

void report_timings() {
  struct Kind {
    const char* name;
    std::vector<AnomalyAction> (*make)();
  };
  const Kind kinds[] = {
      {"mixed stream", mixed_actions}, {"stuck loop", loop_actions}, {"request burst", burst_actions}};
  std::printf("\nOddityWatch::record_action, %ld actions (median of 200 batches of 5000)\n", kActions);
  bool within = true;
  for (const auto& kind : kinds) {
    const double ns = median_ns_per_action(kind.make);
    within = within && ns < kBoundNs;
    std::printf("  %-14s %8.1f ns/action  (%.2f M actions/s)\n", kind.name, ns, 1000.0 / ns);
  }
  std::printf("  bound 5000 ns/action: %s\n", within ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_RecordAction/mixed", BM_RecordAction, mixed_actions);
  benchmark::RegisterBenchmark("BM_RecordAction/loop", BM_RecordAction, loop_actions);
  benchmark::RegisterBenchmark("BM_RecordAction/burst", BM_RecordAction, burst_actions);
  report_memory();
  if (!oxlan::bench::run_registered(argc, argv)) return 1;
  report_timings();
  return 0;
}
