#pragma once
// Measuring helpers shared by the benchmark programs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <optional>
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

// Starts the program at `argv[0]` (a path, never looked up) with exactly the environment `env`,
// its input from /dev/null and its output discarded unless `keep_output`; -1 when it cannot be
// started. The caller waits for it with wait_program.
inline pid_t start_program(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& env, bool keep_output = false) {
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!keep_output) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Waits for a program that start_program started: what it used, its own and that of every
// program it waited for; std::nullopt when it is no child of this process.
inline std::optional<rusage> wait_program(pid_t pid) {
  int status = 0;
  rusage usage{};
  if (pid <= 0 || ::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  return usage;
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
