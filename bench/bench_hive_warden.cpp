// The task orchestrator's budgets:
//   - the whole `oxlan-module hive_warden` process (its script waits out a 2-second time-out):
//     under 2.5 s;
//   - a task over its time-out is reported KILLED within 100 ms of its deadline ("over_ms"),
//     also when a grandchild in a session of its own holds the task's output pipes;
//   - a task that floods its output (`yes`) until its time-out leaves the orchestrator under
//     20 MB resident ("peak_rss_mb", the process's high-water mark).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "hive_warden/warden.hpp"
#include "proc_control/system_world.hpp"

namespace {

namespace fs = std::filesystem;
using oxlan::hive_warden::HiveWarden;
using oxlan::hive_warden::Layers;
using oxlan::hive_warden::TaskStatus;

// A home of its own, so nothing here touches the user's ~/.oxlan.
const fs::path& bench_home() {
  static const fs::path home = [] {
    std::string pattern = (fs::temp_directory_path() / "oxlan-bench-warden-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fs::temp_directory_path();
    return fs::path(pattern);
  }();
  return home;
}

oxlan::common::Context bench_context() {
  oxlan::common::Context& real = oxlan::proc_control::system_context();
  return oxlan::common::Context{real.launcher, real.lookup,      real.containers,
                                real.clock,    real.environment, oxlan::common::UserPaths(bench_home()),
                                real.proc_root};
}

// "VmHWM" or "VmRSS" of this process in MB.
double status_mb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1.0;
}

void time_out_task(benchmark::State& state, const std::vector<std::string>& command) {
  oxlan::common::Logger::get("oxlan").set_level(oxlan::common::LogLevel::kCritical);
  HiveWarden warden(bench_context(), Layers::none(), "bench");
  constexpr double kTimeout = 0.5;
  double worst_over = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = warden.run_task(command, std::nullopt, kTimeout);
    const double over = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - kTimeout;
    if (result.status != TaskStatus::KILLED) {
      state.SkipWithError("the task was not killed");
      break;
    }
    worst_over = std::max(worst_over, over);
    state.counters["over_ms"] = over * 1000.0;
  }
  state.counters["worst_over_ms"] = worst_over * 1000.0;
}

void BM_KilledAtDeadline(benchmark::State& state) {
  time_out_task(state, {"sleep", "30"});
}
void BM_KilledAtDeadline_GrandchildHoldsPipes(benchmark::State& state) {
  time_out_task(state, {"sh", "-c", "setsid sh -c 'sleep 30; echo late' & sleep 30"});
}
BENCHMARK(BM_KilledAtDeadline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_KilledAtDeadline_GrandchildHoldsPipes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);

void BM_FloodingTaskUntilTimeOut(benchmark::State& state) {
  oxlan::common::Logger::get("oxlan").set_level(oxlan::common::LogLevel::kCritical);
  HiveWarden warden(bench_context(), Layers::none(), "bench");
  // What the process held before the flood (the growth is the orchestrator's share).
  state.counters["peak_rss_before_mb"] = status_mb("VmHWM");
  for (auto _ : state) {
    const auto result = warden.run_task({"yes"}, std::nullopt, 2.0);
    if (result.status != TaskStatus::KILLED) {
      state.SkipWithError("the task was not killed");
      break;
    }
  }
  state.counters["peak_rss_mb"] = status_mb("VmHWM");
  state.counters["rss_mb"] = status_mb("VmRSS");
}
BENCHMARK(BM_FloodingTaskUntilTimeOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The whole demonstration as a program, with its output thrown away and HOME our own.
void BM_Process_HiveWardenDemo(benchmark::State& state) {
  std::vector<std::string> env_text = {"HOME=" + bench_home().string()};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind("HOME=", 0) != 0) env_text.emplace_back(*entry);
  }
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  std::string program = OXLAN_BINARY_DIR "/bin/oxlan-module";
  std::string module = "hive_warden";
  char* args[] = {program.data(), module.data(), nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args, env.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the demonstration failed");
      break;
    }
  }
}
BENCHMARK(BM_Process_HiveWardenDemo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(bench_home(), ignored);
  return 0;
}
