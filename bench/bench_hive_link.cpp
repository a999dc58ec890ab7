// The relay client's bounds: how long stop() takes while connected and while backing off
// (budget 100 ms), the heap a peer entry (budget 512 bytes) and a relay connection (budget
// 1.5 MiB, after a 1 MiB frame) cost, how fast a flood of records is taken with how few
// writes of the signature store, and what a signature store of 10,000 entries at the client's
// bound costs the client and every later command (the first `oxlan scan cmd` within 1.5 s, later
// ones within 0.4 s, `oxlan-colony --status` within 0.3 s, each within twice the store's size in
// memory, as with 100,000 records). Prints each figure against its budget, then runs the Google
// Benchmark cases.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "hive_link/hive_link.hpp"
#include "hive_link/signature_cache.hpp"
#include "local_relay.hpp"
#include "proc_control/system_world.hpp"

namespace {

namespace fs = std::filesystem;
using oxlan::hive_link::ConnectionState;
using oxlan::hive_link::HiveLink;

class NoLines : public oxlan::hive_link::LineWriter {
 public:
  void write_line(std::string_view) override {}
};

class NoEnvironment : public oxlan::common::Environment {
 public:
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
};

struct World {
  explicit World(const fs::path& home) : paths(home) {}
  oxlan::common::Context context() {
    auto& real = oxlan::proc_control::system_context();
    return oxlan::common::Context{real.launcher, real.lookup, real.containers, oxlan::common::system_clock(),
                                  environment,   paths,       real.proc_root,  nullptr};
  }
  NoEnvironment environment;
  oxlan::common::UserPaths paths;
};

fs::path g_home;
NoLines g_lines;

std::size_t heap_bytes() {
  return mallinfo2().uordblks;
}

std::unique_ptr<HiveLink> make_link(World& world, const std::string& url) {
  oxlan::hive_link::HiveLinkOptions options;
  options.relay_url = url;
  options.auto_pull_on_connect = false;
  auto link = HiveLink::create(world.context(), g_lines, std::move(options));
  if (!link) std::abort();
  return std::move(*link);
}

bool wait_for(const std::function<bool()>& ready, std::chrono::seconds within = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

double stop_ms(World& world, const std::string& url, ConnectionState wanted) {
  auto link = make_link(world, url);
  link->start();
  if (!wait_for([&] { return link->state() == wanted; })) return -1;
  const auto before = std::chrono::steady_clock::now();
  (void)link->stop();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
}

// A relay that floods a connected node with records: how many the node takes a second, and
// how often it writes the signature store meanwhile (budget: one write a second, plus the last).
void flood_summary(World& world) {
  oxlan::testing::LocalRelay relay;
  auto link = make_link(world, relay.url());
  link->start();
  if (!wait_for([&] { return relay.registered().size() == 1; })) return;
  constexpr int kRecords = 20000;
  std::vector<std::string> flood;
  flood.reserve(kRecords);
  for (int n = 0; n < kRecords; ++n) {
    char hash[65];
    std::snprintf(hash, sizeof hash, "%064x", n + 1);
    flood.push_back(std::string(R"({"type": "vaccination", "from_node": "oxlan-bbbbbbbbbbbb", "vaccination": )") +
                    R"({"threat_hash": ")" + hash +
                    R"(", "threat_label": "flood", "severity": 0.5, "feature_vector": [0.5, 1.0]}})");
  }
  const fs::path store = g_home / ".oxlan" / "threats.json";
  std::size_t writes = 0;
  fs::file_time_type seen{};
  const auto before = std::chrono::steady_clock::now();
  relay.send_texts(std::move(flood));
  wait_for([&] {
    std::error_code ec;
    if (const auto written = fs::last_write_time(store, ec); !ec && written != seen) {
      seen = written;
      ++writes;
    }
    return link->stats().threats_received >= kRecords;
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  (void)link->stop();
  std::printf("flood of %d records:       %8.0f records/s, %zu store writes in %.1f s (budget %d)\n", kRecords,
              kRecords / seconds, writes, seconds, static_cast<int>(seconds) + 2);
}

// The largest entry a relay's list can bring that the client stores: every member the signature
// memory reads, the threat label and the kill reason (the same kind of text) sharing what is left
// of the entry's bound.
oxlan::common::Json entry_at_bound(int n) {
  using oxlan::hive_link::SignatureCache;
  using Json = oxlan::common::Json;
  char hash[65];
  std::snprintf(hash, sizeof hash, "%064x", n + 1);
  Json entry = Json::object();
  entry["signature_id"] = "sig-" + std::string(hash).substr(0, 16);
  entry["threat_hash"] = hash;
  entry["threat_label"] = "";
  entry["threat_type"] = "data_exfiltration";
  entry["severity"] = 0.12345678901234566;
  Json vector = Json::array();
  for (std::size_t i = 0; i < SignatureCache::kMaxFeatures; ++i) vector.push_back(0.12345678901234566 + 1e-3 * i);
  entry["feature_vector"] = std::move(vector);
  entry["source_node"] = "oxlan-0123456789ab";
  entry["first_seen"] = 1700000000.1234567;
  entry["last_seen"] = 1700000000.1234567;
  entry["hit_count"] = 1234567890123;
  entry["kill_reason"] = "";
  entry["confidence"] = 0.98765432109876543;
  entry["hop_count"] = 3;
  entry["exact_hash"] = hash;
  const std::size_t room = SignatureCache::kMaxEntryBytes - oxlan::common::dumps(entry).size();
  std::string text;
  for (int step = 0; text.size() < room; ++step) {
    text += "Runtime kill: outbound upload of /home/user/.ssh/id_rsa to 203.0.113.7:443, step " + std::to_string(step) +
            "; ";
  }
  entry["threat_label"] = text.substr(0, room / 2);
  entry["kill_reason"] = text.substr(0, room - room / 2);
  return entry;
}

struct ProcessCost {
  double wall_seconds = -1.0;
  double peak_mib = -1.0;
};

constexpr char kTimeStoreCommands[] = "--time-store-commands";

// One whole run of a program, its output discarded unless `show_output`: wall time and peak
// resident memory.
ProcessCost run_process(const std::vector<std::string>& argv,
                        const std::vector<std::pair<std::string, std::string>>& env, bool show_output = false) {
  const auto start = std::chrono::steady_clock::now();
  const std::optional<rusage> usage = oxlan::bench::wait_program(oxlan::bench::start_program(argv, env, show_output));
  if (!usage) return {};
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          static_cast<double>(usage->ru_maxrss) / 1024.0};
}

// A relay fills a fresh node's store to the bound: 10,000 colony entries (the cache's size), each
// the largest the client takes, in lists as large as a frame may be. Then the commands that read the
// store run on it, the first one putting the built-in catalogue back beside the colony's entries.
void store_at_bound_summary() {
  const fs::path home = g_home / "store-at-bound";
  fs::create_directories(home);
  World world(home);
  oxlan::testing::LocalRelay relay;
  auto link = make_link(world, relay.url());
  link->start();
  if (!wait_for([&] { return relay.registered().size() == 1; })) return;
  // As many entries a list as the largest frame the client takes holds.
  const int entries = static_cast<int>(oxlan::hive_link::SignatureCache::kDefaultMaxSize);
  std::vector<std::string> lists;
  oxlan::common::Json list = oxlan::common::Json::array();
  std::size_t list_bytes = 64;
  const auto send_list = [&] {
    lists.push_back(oxlan::common::dumps(oxlan::common::Json{{"type", "sig_bundle"}, {"signatures", list}}));
    list = oxlan::common::Json::array();
    list_bytes = 64;
  };
  for (int n = 0; n < entries; ++n) {
    oxlan::common::Json entry = entry_at_bound(n);
    const std::size_t bytes = oxlan::common::dumps(entry).size() + 2;
    if (list_bytes + bytes > oxlan::hive_link::kMaxFrameBytes) send_list();
    list_bytes += bytes;
    list.push_back(std::move(entry));
  }
  send_list();
  const std::size_t frames = lists.size();
  const std::size_t heap_before = heap_bytes();
  std::size_t heap_peak = heap_before;
  const auto sent_at = std::chrono::steady_clock::now();
  relay.send_texts(std::move(lists));
  // Every entry is checked and each write of the store (at most one a second) is the whole store.
  const bool taken = wait_for(
      [&] {
        heap_peak = std::max(heap_peak, heap_bytes());
        return link->stats().signatures_pulled >= entries;
      },
      std::chrono::seconds(180));
  const double taking_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_at).count();
  (void)link->stop();
  // The lists themselves were counted before they were sent: what the client holds may be less.
  const double held_mib =
      (static_cast<double>(heap_bytes()) - static_cast<double>(heap_before)) / static_cast<double>(1 << 20);
  const fs::path store = home / ".oxlan" / "threats.json";
  std::error_code ec;
  const double store_mib = static_cast<double>(fs::file_size(store, ec)) / (1 << 20);
  std::printf(
      "store at the client's bound: %s%d entries taken from %zu lists in %.1f s, store %.1f MiB, client heap peak "
      "+%.1f MiB (held %+.1f)\n",
      taken ? "" : "NOT ALL ", static_cast<int>(link->sig_cache().count()), frames, taking_seconds, store_mib,
      static_cast<double>(heap_peak - heap_before) / (1 << 20), held_mib);

  // Timed by a small process of its own: a program's peak memory counts what the process that
  // started it held, and this one holds the relay, the client and their lists.
  std::fflush(stdout);
  run_process({"/proc/self/exe", kTimeStoreCommands, home.string(), std::to_string(store_mib)}, {}, true);
}

// The commands that read the store, on the store at `home`, against their budgets.
void time_store_commands(const fs::path& home, double store_mib) {
  const fs::path tools = home / "tools";
  fs::create_directories(tools);
  {
    std::ofstream docker(tools / "docker");
    docker << "#!/bin/sh\nexit 1\n";
  }
  fs::permissions(tools / "docker", fs::perms::owner_all);
  // A set-up user's: no timed command meets the first-run wizard instead of doing its work.
  std::ofstream(home / ".oxlan" / "config.json") << R"({"first_run_complete": true, "join_community_colony": false})";
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.string()}, {"OXLAN_COLONY", "off"}, {"NO_COLOR", "1"}, {"PATH", tools.string() + ":/usr/bin:/bin"}};
  const std::string oxlan = (fs::path(OXLAN_BINARY_DIR) / "bin" / "oxlan").string();
  const auto report = [&](const char* label, const std::vector<std::string>& argv, int runs, double bound) {
    std::vector<double> walls;
    double peak = 0.0;
    for (int run = 0; run < runs; ++run) {
      const ProcessCost cost = run_process(argv, env);
      walls.push_back(cost.wall_seconds);
      peak = std::max(peak, cost.peak_mib);
    }
    std::nth_element(walls.begin(), walls.begin() + runs / 2, walls.end());
    const double wall = walls[static_cast<std::size_t>(runs / 2)];
    const bool ok = wall <= bound && peak <= 2 * store_mib;
    std::printf("  %-40s %6.0f ms %7.1f MiB peak (budget %.0f ms, %.0f MiB)%s\n", label, wall * 1000, peak,
                bound * 1000, 2 * store_mib, ok ? "" : "  MISSED");
  };
  report("first scan cmd ls (catalogue put back)", {oxlan, "scan", "cmd", "ls"}, 1, 1.5);
  report("scan cmd ls", {oxlan, "scan", "cmd", "ls"}, 7, 0.4);
  report("darize --status", {oxlan, "darize", "--status"}, 7, 0.5);
  const fs::path input = home / "input.txt";
  std::ofstream(input) << "a file to analyse\n";
  report("darize --analyze (its digest looked up)", {oxlan, "darize", "--analyze", input.string()}, 7, 0.5);
  const std::string colony = (fs::path(OXLAN_BINARY_DIR) / "bin" / "oxlan-colony").string();
  report("oxlan-colony --status", {colony, "--status"}, 7, 0.3);
}

void summary() {
  World world(g_home);
  oxlan::testing::LocalRelay relay;
  const double connected = stop_ms(world, relay.url(), ConnectionState::CONNECTED);
  unsigned short closed = 0;
  {
    oxlan::testing::LocalRelay gone;
    closed = gone.port();
  }
  const double backing_off =
      stop_ms(world, "ws://127.0.0.1:" + std::to_string(closed) + "/colony", ConnectionState::RECONNECTING);
  std::printf("stop() while connected:    %8.2f ms (budget 100 ms)\n", connected);
  std::printf("stop() while backing off:  %8.2f ms (budget 100 ms)\n", backing_off);

  {
    oxlan::hive_link::PeerTracker peers(oxlan::common::system_clock());
    constexpr int kPeers = 10000;
    const std::size_t before = heap_bytes();
    for (int i = 0; i < kPeers; ++i) peers.update_peer("oxlan-" + std::to_string(100000000000 + i));
    const double per_peer = static_cast<double>(heap_bytes() - before) / kPeers;
    std::printf("heap per peer entry:       %8.0f bytes (budget 512)\n", per_peer);
  }

  {
    constexpr int kLinks = 8;
    std::vector<std::unique_ptr<HiveLink>> links;
    for (int i = 0; i < kLinks; ++i) links.push_back(make_link(world, relay.url()));
    const std::size_t before = heap_bytes();
    for (auto& link : links) link->start();
    wait_for([&] { return static_cast<int>(relay.registered().size()) >= kLinks + 1; });
    // The largest frame the client takes, then the heap it holds afterwards.
    relay.send_text("{\"type\": \"pong\", \"pad\": \"" + std::string((1 << 20) - 40, 'x') + "\"}");
    wait_for([&] {
      for (auto& link : links) {
        if (link->stats().bytes_received < (1 << 20) - 10) return false;
      }
      return true;
    });
    const double per_link = static_cast<double>(heap_bytes() - before) / kLinks;
    std::printf("heap per relay connection: %8.0f bytes (budget %d)\n", per_link, 3 << 19);
    for (auto& link : links) (void)link->stop();
  }

  flood_summary(world);
  store_at_bound_summary();
}

void BM_StopWhileConnected(benchmark::State& state) {
  World world(g_home);
  oxlan::testing::LocalRelay relay;
  for (auto _ : state) {
    state.PauseTiming();
    auto link = make_link(world, relay.url());
    link->start();
    wait_for([&] { return link->state() == ConnectionState::CONNECTED; });
    state.ResumeTiming();
    (void)link->stop();
  }
}
BENCHMARK(BM_StopWhileConnected)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == kTimeStoreCommands) {
    time_store_commands(argv[2], std::stod(argv[3]));
    return 0;
  }
  std::string home = (fs::temp_directory_path() / "oxlan-bench-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) return 1;
  g_home = home;
  oxlan::common::Logger::get("oxlan").set_level(oxlan::common::LogLevel::kCritical);
  summary();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(g_home, ignored);
  return 0;
}
