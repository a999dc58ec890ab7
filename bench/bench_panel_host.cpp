// The dashboard run's output reader against grep over the same text: a child prints 1,000,000
// lines of 100 bytes, each with an address, under a policy of 20 domains (one line in a thousand
// names a host outside it). Meanwhile the status snapshot is taken over and over; afterwards
// the snapshot of the ended run (100 lines, 1000 violations) is timed on its own.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "gate_probe/scanner.hpp"
#include "notifications/manager.hpp"
#include "panel_host/run_session.hpp"
#include "panel_host/saved_policies.hpp"
#include "proc_control/spawn.hpp"
#include "proc_control/system_world.hpp"

namespace {

namespace fs = std::filesystem;
using namespace oxlan;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 1'000'000;
constexpr int kDomains = 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

struct BenchWorld {
  BenchWorld() : folder(fs::temp_directory_path() / ("oxlan-bench-panel-" + std::to_string(::getpid()))) {
    fs::create_directories(folder);
  }
  ~BenchWorld() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  fs::path folder;
};

void BM_RunReaderVersusGrep(benchmark::State& state) {
  BenchWorld place;
  const fs::path text = place.folder / "output.txt";
  {
    std::ofstream out(text, std::ios::binary);
    std::string line;
    for (int i = 0; i < kLines; ++i) {
      line = "line " + std::to_string(i) + " fetch https://";
      line += i % 1000 == 0 ? "cdn.evil.net" : "api.d" + std::to_string(i % kDomains) + ".example.com";
      line += "/some/path?q=" + std::to_string(i) + " ";
      line.resize(99, 'x');
      line += '\n';
      out << line;
    }
  }

  proc_control::SystemProcessLauncher launcher{"/proc"};
  proc_control::PathLookup lookup;
  proc_control::DockerEngine engine(launcher, lookup);
  proc_control::SystemEnvironment environment;
  common::Clock& clock = common::system_clock();
  const common::Context context{launcher, lookup, engine, clock, environment, common::UserPaths(place.folder), "/proc"};
  notifications::NotificationManager alerts(notifications::NotificationConfig{}, notifications::TelegramConfig{},
                                            notifications::AlertDelivery{}, clock);
  gate_probe::InputScanner scanner = gate_probe::InputScanner::without_memory(clock);
  common::Json rules = common::Json::array();
  for (int d = 0; d < kDomains; ++d) rules.push_back({{"pattern", "d" + std::to_string(d) + ".example.com"}});
  (void)panel_host::save_policy_yaml(context.paths, "bench", rules, "", clock.now());

  for (auto _ : state) {
    auto grep_start = Clock::now();
    // Its matches are read through a pipe and dropped (grep stops at the first match when its
    // output is /dev/null).
    common::ProcessOptions grep_options;
    grep_options.output_cap = 0;
    const auto grep =
        proc_control::run_process({"grep", "-oE", "https?://[^/ ]+", text.string()}, grep_options, "/proc");
    const double grep_seconds = seconds_since(grep_start);

    panel_host::RunSession run(panel_host::PanelServices{context, scanner, alerts}, "cat " + text.string(),
                               std::string("bench"), "autonomous");
    std::vector<double> snapshot_ms;
    std::vector<double> lock_wait_ms;
    std::atomic<bool> done{false};
    std::thread poller([&] {
      while (!done.load()) {
        auto begin = Clock::now();
        (void)run.status();
        lock_wait_ms.push_back(seconds_since(begin) * 1e3);
        begin = Clock::now();
        benchmark::DoNotOptimize(run.to_dict());
        snapshot_ms.push_back(seconds_since(begin) * 1e3);
        // The page polls once a second; this asks two hundred times as often.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto reader_start = Clock::now();
    run.start();
    (void)run.wait_until_ended(std::chrono::minutes(10));
    const double reader_seconds = seconds_since(reader_start);
    done = true;
    poller.join();

    // Wall time, and this thread's own CPU time (what the snapshot costs on a machine that is not
    // shared with other work).
    std::vector<double> idle_ms;
    std::vector<double> idle_cpu_ms;
    for (int i = 0; i < 1000; ++i) {
      const double cpu_begin = thread_cpu_ms();
      const auto begin = Clock::now();
      benchmark::DoNotOptimize(run.to_dict());
      idle_ms.push_back(seconds_since(begin) * 1e3);
      idle_cpu_ms.push_back(thread_cpu_ms() - cpu_begin);
    }
    const common::Json ended = run.to_dict();

    state.counters["grep_s"] = grep_seconds;
    state.counters["grep_ok"] = grep.succeeded() ? 1 : 0;
    state.counters["reader_s"] = reader_seconds;
    state.counters["reader_over_grep"] = reader_seconds / grep_seconds;
    state.counters["lines_kept"] = static_cast<double>(ended["output"].size());
    state.counters["violations"] = static_cast<double>(ended["total_violations"].get<std::uint64_t>());
    state.counters["status_p99_ms_running"] = percentile(snapshot_ms, 0.99);
    state.counters["lock_wait_max_ms_running"] = percentile(lock_wait_ms, 1.0);
    state.counters["status_p99_ms_ended"] = percentile(idle_ms, 0.99);
    state.counters["status_median_ms_ended"] = percentile(idle_ms, 0.5);
    state.counters["status_p99_cpu_ms_ended"] = percentile(idle_cpu_ms, 0.99);
  }
}
BENCHMARK(BM_RunReaderVersusGrep)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return oxlan::bench::run_registered(argc, argv) ? 0 : 1;
}
