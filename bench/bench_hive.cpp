// Hot paths of the colony: signing and checking threat records, the gossip engine's accepted and
// duplicate records and its memory when full, and a signature cache add into a full store (file
// rewrite and flush to disk included). Prints each figure against its budget, then runs the
// Google Benchmark cases.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "hive_link/signature_cache.hpp"
#include "hive_wire/gossip.hpp"
#include "hive_wire/reputation.hpp"
#include "hive_wire/threat_broadcast.hpp"

namespace {

namespace fs = std::filesystem;
using oxlan::common::Json;
using oxlan::hive_link::ColonyPaths;
using oxlan::hive_link::SignatureCache;
using oxlan::hive_wire::GossipProtocol;
using oxlan::hive_wire::ReputationEngine;
using oxlan::hive_wire::ThreatBroadcast;

// Hands out the clock object itself, not a time; records, engines and caches here all get this one
// clock.
const oxlan::common::Clock& clock_now() {
  return oxlan::common::system_clock();
}

// A record as the relay client makes them: 64-hex hash, 15 features, a label and a reason.
ThreatBroadcast sample_record(std::size_t index, const std::string& sender = "node_friend") {
  ThreatBroadcast fields;
  // Id and hash are derived from the index alone, so the same index gives a repeat of a record and
  // a different index gives a new threat.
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

// Holds indexes 0 to count - 1; a caller that later wants unseen records has to start above that
// range.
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
    // The time is checked only after a whole call, so `body` runs at least once and the overshoot
    // is counted in full. With 50,000 records in 0.15 s a call, the loop stops after two calls and
    // gives 100,000 / 0.30 s, about 333,000 a second.
    while (elapsed < 0.2) {
      body();
      handled += per_call;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Keeps the fastest run, as other load on the machine can only make a run slower.
    best = std::max(best, static_cast<double>(handled) / elapsed);
  }
  return best;
}

void print_rate(const char* what, double rate, double floor) {
  // A missed floor shows only as the word in the last column; the exit status of the program stays
  // the same.
  std::printf("  %-56s %12.0f /s  (at least %9.0f /s)  %s\n", what, rate, floor, rate >= floor ? "ok" : "UNDER");
}

// A gossip engine with the reputation engine it is built from. Both sit on the heap, so their
// addresses stay the same when a Colony is moved. On destruction the engine goes first, being
// declared last.
struct Colony {
  std::unique_ptr<ReputationEngine> reputation = std::make_unique<ReputationEngine>(clock_now());
  std::unique_ptr<GossipProtocol> engine;
  Colony() {
    // sample_record names "node_friend" as the sender unless told otherwise, so the records come
    // from a node that already has one accurate report.
    reputation->report_accurate("node_friend");
    engine = std::make_unique<GossipProtocol>("node_me", *reputation, clock_now());
  }
};

// Heap bytes that a full engine (10,000 remembered ids, 1,000 waiting copies) holds.
std::size_t full_engine_bytes() {
  const std::vector<ThreatBroadcast> records = sample_records(GossipProtocol::MAX_SEEN);
  ReputationEngine reputation(clock_now());
  reputation.report_accurate("node_friend");
  // The records and the reputation engine are allocated before this reading, so their initial size
  // stays out of the difference.
  const std::size_t before = ::mallinfo2().uordblks;
  auto engine = std::make_unique<GossipProtocol>("node_me", reputation, clock_now());
  for (const ThreatBroadcast& record : records) engine->receive(record);
  // Read while the engine is still alive; after its release the difference would no longer show
  // what it holds.
  const std::size_t after = ::mallinfo2().uordblks;
  benchmark::DoNotOptimize(engine->get_stats());
  return after - before;
}

// Set by main before summary() and the benchmark cases, since full_store derives its paths from
// it.
fs::path g_home;

// A store of `count` colony entries, as caches write them, at the per-user place under g_home.
ColonyPaths full_store(std::size_t count) {
  const ColonyPaths paths{oxlan::common::UserPaths(g_home)};
  // Entries are gathered in memory and written once below. Adding them to a store on disk would
  // rewrite the file each time: 10,000 adds at the 60 ms that summary() allows would take ten
  // minutes.
  auto cache = SignatureCache::in_memory(clock_now(), count);
  for (std::size_t i = 0; i < count; ++i) {
    ThreatBroadcast record = sample_record(i);
    (void)cache->add(record);
  }
  Json object = Json::object();
  // get_ref throws when the value is of another type, so the value has to start as an object and
  // not as null.
  auto& members = object.get_ref<Json::object_t&>();
  for (Json& entry : cache->get_entries()) {
    // The key is copied out first, because the next line moves the entry away.
    const std::string key = entry["threat_hash"].get<std::string>();
    // Appends without looking for an equal key, which keeps the fill linear; it relies on the
    // hashes being distinct, as they are for distinct indexes.
    members.emplace_back(key, std::move(entry));
  }
  (void)oxlan::common::ensure_dir(paths.oxlan_home);
  (void)oxlan::common::write_file_atomic(paths.threat_db, oxlan::common::dumps_indented(object));
  return paths;
}

// Median milliseconds of `runs` calls of `body`.
double median_ms(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // For 21 runs this is index 10, with ten times on either side; an even count gives the upper of
  // the middle two. `runs` must be at least 1.
  return times[times.size() / 2];
}

void summary() {
  std::printf("hive figures (best of five):\n");
  {
    ThreatBroadcast record = sample_record(1);
    // The key is made outside the timed body, so its set-up is not part of the rate.
    const oxlan::common::HmacSha256 key(oxlan::common::random_hex(32));
    print_rate("sign and verify a threat record (one core)",
               rate_per_second(1000,
                               [&] {
                                 for (int i = 0; i < 1000; ++i) {
                                   // Changes the record before each signing, so no two rounds work
                                   // on identical fields.
                                   record.timestamp += 1.0;
                                   record.sign(key);
                                   benchmark::DoNotOptimize(record.verify(key));
                                 }
                               }),
               300000.0);
  }
  {
    // Five times MAX_SEEN, so most of the accepted records reach an engine that has already taken
    // in as many ids as it remembers.
    const std::vector<ThreatBroadcast> records = sample_records(50000);
    std::unique_ptr<Colony> colony;
    print_rate("gossip: accepted records",
               rate_per_second(records.size(),
                               [&] {
                                 // A second call with the same records would measure duplicates,
                                 // so each call starts with a fresh colony. Building it, and
                                 // dropping the previous one, falls within the measured time.
                                 colony = std::make_unique<Colony>();
                                 for (const ThreatBroadcast& record : records)
                                   benchmark::DoNotOptimize(colony->engine->receive(record));
                               }),
               200000.0);
    Colony warm;
    // The first delivery is untimed. The timed body then repeats just these MAX_SEEN records, no
    // more than the engine remembers.
    for (std::size_t i = 0; i < GossipProtocol::MAX_SEEN; ++i) warm.engine->receive(records[i]);
    print_rate("gossip: duplicate records",
               rate_per_second(GossipProtocol::MAX_SEEN,
                               [&] {
                                 for (std::size_t i = 0; i < GossipProtocol::MAX_SEEN; ++i) {
                                   benchmark::DoNotOptimize(warm.engine->receive(records[i]));
                                 }
                               }),
               1000000.0);
  }
  const double megabytes = static_cast<double>(full_engine_bytes()) / (1024.0 * 1024.0);
  std::printf("  %-56s %12.2f MB  (at most %9.1f MB)  %s\n", "gossip engine at full capacity", megabytes, 4.0,
              megabytes < 4.0 ? "ok" : "OVER");
  {
    const ColonyPaths paths = full_store(SignatureCache::kDefaultMaxSize);
    auto cache = SignatureCache::open(paths, clock_now());
    // Starts far above the store's indexes 0 to 9,999, so the 21 adds, 1,000,000 to 1,000,020,
    // bring new threats and not repeats.
    std::size_t next = 1000000;
    const double ms = median_ms(21, [&] { (void)(*cache)->add(sample_record(next++)); });
    std::printf("  %-56s %12.1f ms  (at most %9.1f ms)  %s\n", "signature cache add into 10,000 entries, flushed", ms,
                60.0, ms < 60.0 ? "ok" : "OVER");
  }
  std::printf("\n");
  // Gets the figures out before the Google Benchmark cases start, even when stdout is a pipe and
  // buffered in blocks.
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
    // Once all records have been delivered, another pass would measure duplicates; the colony is
    // replaced with the timer paused.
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
  // Delivers every record once before timing, so the loop below meets only ids it has sent before.
  for (const ThreatBroadcast& record : records) colony.engine->receive(record);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(colony.engine->receive(records[next]));
    next = (next + 1) % records.size();
  }
}
BENCHMARK(BM_GossipDuplicate);

void BM_CacheAddFullStore(benchmark::State& state) {
  // Google Benchmark may call this function several times while it settles the iteration count;
  // the store is written anew on each call, so `next` can restart at the same index.
  const ColonyPaths paths = full_store(SignatureCache::kDefaultMaxSize);
  auto cache = SignatureCache::open(paths, clock_now());
  std::size_t next = 2000000;
  for (auto _ : state) benchmark::DoNotOptimize((*cache)->add(sample_record(next++)));
}
BENCHMARK(BM_CacheAddFullStore)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string home = (fs::temp_directory_path() / "oxlan-bench-XXXXXX").string();
  // mkdtemp writes the final name over the X's in `home`, so g_home can be set only afterwards.
  if (::mkdtemp(home.data()) == nullptr) return 1;
  g_home = home;
  oxlan::common::Logger::get("oxlan").set_level(oxlan::common::LogLevel::kCritical);
  // Runs before the arguments are parsed, so a benchmark filter has no effect on these figures.
  summary();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  // With an error code passed in, a failed removal neither throws nor changes the exit status.
  fs::remove_all(g_home, ignored);
  return 0;
}
