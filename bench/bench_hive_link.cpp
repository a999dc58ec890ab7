// The relay client's bounds: how long stop() takes while connected and while backing off
// (budget 100 ms), the heap a peer entry (budget 512 bytes) and a relay connection (budget
// 1.5 MiB, after a 1 MiB frame) cost, and how fast a flood of records is taken with how few
// writes of the signature store. Prints each figure against its budget, then runs the
// Google Benchmark cases.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/log.hpp"
#include "hive_link/hive_link.hpp"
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

bool wait_for(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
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
