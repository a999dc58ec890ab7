#pragma once
// Measuring helpers shared by the benchmark programs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace oxlan::bench {

// Runs the registered Google Benchmark cases with the command line's options; false when the
// command line holds an option they do not know.
inline bool run_registered(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

// Resident memory of this process in kB (VmRSS), -1 when it cannot be read.
inline long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Median time of one call of `step`, in ns, over `batches` timed batches of `batch_size` calls.
template <class Step>
double median_ns_per_call(int batches, int batch_size, Step&& step) {
  std::vector<double> per_call;
  per_call.reserve(static_cast<std::size_t>(batches));
  for (int batch = 0; batch < batches; ++batch) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch_size; ++i) step();
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    per_call.push_back(spent.count() / batch_size);
  }
  std::nth_element(per_call.begin(), per_call.begin() + batches / 2, per_call.end());
  return per_call[static_cast<std::size_t>(batches / 2)];
}

// Hands out `items` round-robin, each stamped (its `timestamp`) 1 ms after the one before.
template <class Item>
class TimedRoundRobin {
 public:
  TimedRoundRobin(std::vector<Item> items, double start) : items_(std::move(items)), now_(start) {}
  const Item& next() {
    Item& item = items_[index_];
    index_ = (index_ + 1) % items_.size();
    now_ += 0.001;
    item.timestamp = now_;
    return item;
  }

 private:
  std::vector<Item> items_;
  std::size_t index_ = 0;
  double now_;
};

}  // namespace oxlan::bench
