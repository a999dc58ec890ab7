// Hot paths of the colony: signing and checking threat records, the gossip engine's accepted and
// duplicate records and its memory when full. Prints each figure against its budget, then runs
// the Google Benchmark cases.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "hive_wire/gossip.hpp"
#include "hive_wire/reputation.hpp"
#include "hive_wire/threat_broadcast.hpp"

namespace {

using oxlan::hive_wire::GossipProtocol;
using oxlan::hive_wire::ReputationEngine;
using oxlan::hive_wire::ThreatBroadcast;

const oxlan::common::Clock& clock_now() {
  return oxlan::common::system_clock();
}

// A record as the relay client makes them: 64-hex hash, 15 features, a label and a reason.
ThreatBroadcast sample_record(std::size_t index, const std::string& sender = "node_friend") {
  ThreatBroadcast fields;
  fields.message_id = "m" + std::to_string(index);
  fields.source_node_id = sender;
  fields.threat_hash = oxlan::common::sha256_hex("threat " + std::to_string(index));
  fields.threat_label = "Runtime kill: python3";
  fields.threat_type = "runtime_kill";
  fields.severity = 0.8;
  fields.feature_vector.assign(15, 0.5);
  fields.kill_reason = "Sustained 99% CPU with mining pattern";
  return ThreatBroadcast::create(std::move(fields), clock_now());
}

std::vector<ThreatBroadcast> sample_records(std::size_t count) {
  std::vector<ThreatBroadcast> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) records.push_back(sample_record(i));
  return records;
}

// Records handled per second by `body`, which handles `per_call` records; best of five runs
// of at least 0.2 s each.
double rate_per_second(std::size_t per_call, const std::function<void()>& body) {
  double best = 0.0;
  for (int run = 0; run < 5; ++run) {
    std::size_t handled = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0.0;
    while (elapsed < 0.2) {
      body();
      handled += per_call;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    best = std::max(best, static_cast<double>(handled) / elapsed);
  }
  return best;
}

void print_rate(const char* what, double rate, double floor) {
  std::printf("  %-56s %12.0f /s  (at least %9.0f /s)  %s\n", what, rate, floor, rate >= floor ? "ok" : "UNDER");
}

struct Colony {
  std::unique_ptr<ReputationEngine> reputation = std::make_unique<ReputationEngine>(clock_now());
  std::unique_ptr<GossipProtocol> engine;
  Colony() {
    reputation->report_accurate("node_friend");
    engine = std::make_unique<GossipProtocol>("node_me", *reputation, clock_now());
  }
};

// Heap bytes that a full engine (10,000 remembered ids, 1,000 waiting copies) holds.
std::size_t full_engine_bytes() {
  const std::vector<ThreatBroadcast> records = sample_records(GossipProtocol::MAX_SEEN);
  ReputationEngine reputation(clock_now());
  reputation.report_accurate("node_friend");
  const std::size_t before = ::mallinfo2().uordblks;
  auto engine = std::make_unique<GossipProtocol>("node_me", reputation, clock_now());
  for (const ThreatBroadcast& record : records) engine->receive(record);
  const std::size_t after = ::mallinfo2().uordblks;
  benchmark::DoNotOptimize(engine->get_stats());
  return after - before;
}

void summary() {
  std::printf("hive figures (best of five):\n");
  {
    ThreatBroadcast record = sample_record(1);
    const oxlan::common::HmacSha256 key(oxlan::common::random_hex(32));
    print_rate("sign and verify a threat record (one core)", rate_per_second(1000, [&] {
                 for (int i = 0; i < 1000; ++i) {
                   record.timestamp += 1.0;
                   record.sign(key);
                   benchmark::DoNotOptimize(record.verify(key));
                 }
               }),
               300000.0);
  }
  {
    const std::vector<ThreatBroadcast> records = sample_records(50000);
    std::unique_ptr<Colony> colony;
    print_rate("gossip: accepted records", rate_per_second(records.size(), [&] {
                 colony = std::make_unique<Colony>();
                 for (const ThreatBroadcast& record : records) benchmark::DoNotOptimize(colony->engine->receive(record));
               }),
               200000.0);
    Colony warm;
    for (std::size_t i = 0; i < GossipProtocol::MAX_SEEN; ++i) warm.engine->receive(records[i]);
    print_rate("gossip: duplicate records", rate_per_second(GossipProtocol::MAX_SEEN, [&] {
                 for (std::size_t i = 0; i < GossipProtocol::MAX_SEEN; ++i) {
                   benchmark::DoNotOptimize(warm.engine->receive(records[i]));
                 }
               }),
               1000000.0);
  }
  const double megabytes = static_cast<double>(full_engine_bytes()) / (1024.0 * 1024.0);
  std::printf("  %-56s %12.2f MB  (at most %9.1f MB)  %s\n", "gossip engine at full capacity", megabytes, 4.0,
              megabytes < 4.0 ? "ok" : "OVER");
  std::printf("\n");
  std::fflush(stdout);
}

void BM_SignAndVerify(benchmark::State& state) {
  ThreatBroadcast record = sample_record(1);
  const oxlan::common::HmacSha256 key(oxlan::common::random_hex(32));
  for (auto _ : state) {
    record.timestamp += 1.0;
    record.sign(key);
    benchmark::DoNotOptimize(record.verify(key));
  }
}
BENCHMARK(BM_SignAndVerify);

void BM_GossipAccepted(benchmark::State& state) {
  const std::vector<ThreatBroadcast> records = sample_records(GossipProtocol::MAX_SEEN);
  Colony colony;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == records.size()) {
      state.PauseTiming();
      colony = Colony();
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(colony.engine->receive(records[next++]));
  }
}
BENCHMARK(BM_GossipAccepted);

void BM_GossipDuplicate(benchmark::State& state) {
  const std::vector<ThreatBroadcast> records = sample_records(GossipProtocol::MAX_SEEN);
  Colony colony;
  for (const ThreatBroadcast& record : records) colony.engine->receive(record);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(colony.engine->receive(records[next]));
    next = (next + 1) % records.size();
  }
}
BENCHMARK(BM_GossipDuplicate);

}  // namespace

int main(int argc, char** argv) {
  oxlan::common::Logger::get("oxlan").set_level(oxlan::common::LogLevel::kCritical);
  summary();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
