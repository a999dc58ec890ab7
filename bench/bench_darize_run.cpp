// The wall time that `oxlan darize run` adds to a command that exits at once, on the host: the
// median of whole runs of the built program beside the median of the command run directly.
// Runs in a temporary HOME, with the colony off and a `docker` whose engine does not answer.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.hpp"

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
    const oxlan::common::ProcessResult result = oxlan::common::run_process(argv, options);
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
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return with >= 0 && without >= 0 ? 0 : 1;
}
