// Two costs of `oxlan darize run` on the host, in a temporary HOME, with the colony off and a
// `docker` whose engine does not answer:
// - the wall time it adds to a command that exits at once: the median of whole runs of the
//   built program beside the median of the command run directly;
// - the live loop's own CPU while it watches a 20-process tree at 2 ticks a second for 30 s:
//   the CPU time of `oxlan darize run` and every program it started or reaped, minus what the
//   same tree costs when run directly.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/process.hpp"
#include "proc_control/spawn.hpp"

namespace {

namespace fs = std::filesystem;

double median_seconds(int runs, const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<double> times;
  oxlan::common::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  options.env_set = env;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const oxlan::common::ProcessResult result = oxlan::proc_control::run_process(argv, options, "/proc");
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    if (!result.succeeded()) {
      std::fprintf(stderr, "run failed: %s\n%s\n", argv.front().c_str(), result.err.c_str());
      return -1.0;
    }
    times.push_back(spent.count());
  }
  std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
  return times[static_cast<std::size_t>(runs / 2)];
}

double seconds_of(const timeval& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

// CPU of one process and of the children it has reaped, in seconds; -1 when it is gone. The
// process's own part comes from its CPU clock, which counts every thread to the nanosecond; the
// stat line's tick counts (10 ms each) read the same before and after a quiet stretch.
double own_cpu_seconds(pid_t pid) {
  clockid_t clock = 0;
  timespec own{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &own) != 0) return -1.0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return -1.0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double reaped_ticks = 0.0;
  for (int index = 3; fields >> field && index <= 17; ++index) {
    if (index == 16 || index == 17) reaped_ticks += std::stod(field);  // cutime, cstime
  }
  return static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) / 1e9 +
         reaped_ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The program's own CPU between `from` and `to` seconds after its start, when asked.
struct Window {
  double from = 0.0;
  double to = 0.0;
  double seconds = -1.0;
};

// User and system CPU of one program and of everything it waited for, its output discarded.
double cpu_seconds(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                   Window* window = nullptr) {
  const pid_t pid = oxlan::bench::start_program(argv, env);
  if (pid < 0) return -1.0;
  if (window != nullptr) {
    std::this_thread::sleep_for(std::chrono::duration<double>(window->from));
    const double first = own_cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(window->to - window->from));
    const double last = own_cpu_seconds(pid);
    if (first >= 0 && last >= 0) window->seconds = last - first;
  }
  const std::optional<rusage> usage = oxlan::bench::wait_program(pid);
  if (!usage) return -1.0;
  return seconds_of(usage->ru_utime) + seconds_of(usage->ru_stime);
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "oxlan-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path home = pattern;
  const fs::path tools = home / "tools";
  fs::create_directories(tools);
  {
    std::ofstream docker(tools / "docker");
    docker << "#!/bin/sh\nexit 1\n";
  }
  fs::permissions(tools / "docker", fs::perms::owner_all);

  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.string()}, {"OXLAN_COLONY", "off"}, {"NO_COLOR", "1"}, {"PATH", tools.string() + ":/usr/bin:/bin"}};
  const std::string oxlan = (fs::path(OXLAN_BINARY_DIR) / "bin" / "oxlan").string();
  const std::vector<std::string> monitored = {oxlan, "darize", "run", "--policy", "web_scrape", "true"};
  const std::vector<std::string> direct = {"true"};

  median_seconds(1, monitored, env);  // the first run seeds the signature store
  const int runs = 21;
  const double with = median_seconds(runs, monitored, env);
  const double without = median_seconds(runs, direct, env);
  std::printf("darize run of a command that exits at once (median of %d runs)\n", runs);
  std::printf("  command alone:        %8.1f ms\n", without * 1000.0);
  std::printf("  under oxlan darize run:%8.1f ms\n", with * 1000.0);
  std::printf("  added wall time:      %8.1f ms (bound: 100 ms)\n", (with - without) * 1000.0);

  // The tree: a shell and 19 `sleep`s. web_scrape only denies (logs) child processes, so the
  // run lasts until its time-out.
  const int watch_seconds = 30;
  const std::string tree = "for i in $(seq 19); do sleep 100 & done; wait";
  const std::string sh = "/bin/sh";
  const double agent = cpu_seconds({sh, "-c", "for i in $(seq 19); do sleep 1 & done; wait"}, env);
  // The loop alone: oxlan's own CPU over 20 s of the watch, after start-up and before the stop.
  Window steady{5.0, 25.0};
  const double watched = cpu_seconds(
      {oxlan, "darize", "run", "--timeout", std::to_string(watch_seconds), "--policy", "web_scrape", sh, "-c", tree},
      env, &steady);
  const double loop = watched - agent;
  std::printf("live loop over a 20-process tree, %d s at 2 ticks/s\n", watch_seconds);
  std::printf("  CPU of the run, its helpers and the agent: %7.3f s\n", watched);
  std::printf("  CPU of the agent alone:                    %7.3f s\n", agent);
  std::printf("  the run's own cost: %.3f s = %.2f%% of one core (bound: 1%%)\n", loop,
              100.0 * loop / static_cast<double>(watch_seconds));
  std::printf("  oxlan's own CPU while watching (from 5 s to 25 s): %.3f s = %.2f%% of one core\n", steady.seconds,
              100.0 * steady.seconds / (steady.to - steady.from));
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return with >= 0 && without >= 0 && agent >= 0 && watched >= 0 ? 0 : 1;
}
