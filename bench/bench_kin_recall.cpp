// Hot paths of the signature memory: vector look-up over a large store, opening stores (large
// ones, and one whose entry has a huge member), parsing a large JSON object, seeding a fresh
// store from the catalogue, merging peer records, and content look-up over a large text. Prints
// the median of each against its budget, then runs the Google Benchmark cases.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "kin_recall/feature_extractor.hpp"
#include "kin_recall/store_reader.hpp"
#include "kin_recall/threat_db.hpp"

namespace {

namespace fs = std::filesystem;
using oxlan::kin_recall::FeatureVector;
using oxlan::kin_recall::ThreatPatternDatabase;
using oxlan::kin_recall::ThreatSignature;

fs::path g_work;

// The benchmark's own home folder, as a program's edge hands it to the store.
const oxlan::common::UserPaths& user_paths() {
  static const oxlan::common::UserPaths paths(g_work);
  return paths;
}

FeatureVector random_vector(std::mt19937_64& random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  FeatureVector vector(15);
  for (double& value : vector) value = unit(random);
  return vector;
}

// A store file of `count` records, written directly (registering them one by one would rewrite
// the file each time).
fs::path make_store_file(std::size_t count, const std::string& name) {
  std::mt19937_64 random(42);
  oxlan::common::Json object = oxlan::common::Json::object();
  auto& members = object.get_ref<oxlan::common::Json::object_t&>();
  members.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ThreatSignature signature(oxlan::common::system_clock());
    signature.signature_id = "sig_" + std::to_string(i);
    signature.threat_hash = std::to_string(i * 7919) + "deadbeef";
    signature.threat_label = "Threat " + std::to_string(i);
    signature.threat_type = "malware";
    signature.severity = 0.5;
    signature.pattern = "payload-" + std::to_string(i) + " --flag /tmp/x";
    signature.feature_vector = random_vector(random);
    signature.source_node = "node-" + std::to_string(i % 17);
    members.push_back({signature.signature_id, signature.to_dict()});
  }
  const fs::path path = g_work / name;
  if (!oxlan::common::write_file_atomic(path, oxlan::common::dumps_indented(object))) std::abort();
  return path;
}

// One JSON object of `count` short keys with small integer values (about 1.6 MB for 100,000).
std::string wide_object_text(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += "\"key_" + std::to_string(i) + "\": " + std::to_string(i % 1000);
  }
  text += "}";
  return text;
}

// A small store whose first entry carries a member with `count` keys (a peer's odd entry).
fs::path make_wide_entry_store(std::size_t count) {
  const std::string text =
      "{\"wide\": {\"threat_hash\": \"w\", \"threat_label\": \"Wide\", \"extra\": " + wide_object_text(count) + "}}";
  const fs::path path = g_work / "wide.json";
  if (!oxlan::common::write_file_atomic(path, text)) std::abort();
  return path;
}

std::vector<oxlan::common::Json> peer_records(std::size_t count) {
  std::mt19937_64 random(99);
  std::vector<oxlan::common::Json> records;
  for (std::size_t i = 0; i < count; ++i) {
    ThreatSignature signature(oxlan::common::system_clock());
    signature.signature_id = "peer_" + std::to_string(i);
    signature.threat_hash = "peerhash" + std::to_string(i);
    signature.threat_label = "Peer threat " + std::to_string(i);
    signature.feature_vector = random_vector(random);
    records.push_back(signature.to_dict());
  }
  return records;
}

std::string make_text(std::size_t size) {
  static const char* const kWords[] = {"the",   "agent", "fetched", "report", "from",    "server", "and",
                                       "wrote", "it",    "to",      "disk",   "python3", "script", "--output",
                                       "data/", "json",  "build",   "status", "ok",      "user"};
  std::mt19937_64 random(7);
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) {
    text += kWords[random() % std::size(kWords)];
    text += (random() % 12 == 0) ? '\n' : ' ';
  }
  text.resize(size);
  return text;
}

struct Timing {
  double wall_ms;
  double cpu_ms;
};

double cpu_now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Medians of wall-clock and CPU time over `runs` runs.
Timing median_ms(int runs, const std::function<void()>& body) {
  std::vector<double> walls, cpus;
  for (int i = 0; i < runs; ++i) {
    const double cpu_start = cpu_now_ms();
    const auto start = std::chrono::steady_clock::now();
    body();
    walls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpus.push_back(cpu_now_ms() - cpu_start);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

void seed_fresh_store() {
  std::error_code ignored;
  fs::remove(user_paths().threat_db(), ignored);
  ThreatPatternDatabase db(user_paths(), oxlan::common::system_clock());
  benchmark::DoNotOptimize(db.size());
}

void print_figure(const char* what, Timing measured, double budget) {
  std::printf("  %-56s %8.3f ms wall %8.3f ms CPU  (budget %5.1f ms)  %s\n", what, measured.wall_ms, measured.cpu_ms,
              budget, measured.wall_ms < budget ? "ok" : "OVER");
}

void summary() {
  std::printf("kin_recall figures (median):\n");
  {
    ThreatPatternDatabase db(make_store_file(100000, "large.json"), oxlan::common::system_clock());
    std::mt19937_64 random(1);
    const FeatureVector query = random_vector(random);
    db.check_vector(query);  // builds the prepared vectors once
    print_figure("check_vector against 100,000 signatures", median_ms(21, [&] { db.check_vector(query); }), 10.0);
  }
  {
    const fs::path path = make_store_file(10000, "medium.json");
    print_figure("open a store of 10,000 entries",
                 median_ms(11,
                           [&] {
                             ThreatPatternDatabase db(path, oxlan::common::system_clock());
                             benchmark::DoNotOptimize(db.size());
                           }),
                 50.0);
  }
  {
    const fs::path path = make_store_file(100000, "large.json");
    print_figure("open a store of 100,000 entries",
                 median_ms(5,
                           [&] {
                             ThreatPatternDatabase db(path, oxlan::common::system_clock());
                             benchmark::DoNotOptimize(db.size());
                           }),
                 500.0);
  }
  {
    const std::string text = wide_object_text(100000);
    std::printf("  (the object below is %.2f MB)\n", static_cast<double>(text.size()) / 1e6);
    print_figure("parse one object of 100,000 keys",
                 median_ms(5, [&] { benchmark::DoNotOptimize(oxlan::common::parse_json(text).ok()); }), 200.0);
    const fs::path path = make_wide_entry_store(100000);
    print_figure("open a store whose entry has a 100,000-key member",
                 median_ms(5,
                           [&] {
                             ThreatPatternDatabase db(path, oxlan::common::system_clock());
                             benchmark::DoNotOptimize(db.size());
                           }),
                 200.0);
  }
  {
    const std::vector<oxlan::common::Json> records = peer_records(1000);
    // The seeded store is made anew before each run, outside the measured time.
    std::vector<double> walls, cpus;
    for (int run = 0; run < 11; ++run) {
      seed_fresh_store();
      ThreatPatternDatabase db(user_paths(), oxlan::common::system_clock());
      const Timing one = median_ms(1, [&] { benchmark::DoNotOptimize(db.merge(records)); });
      walls.push_back(one.wall_ms);
      cpus.push_back(one.cpu_ms);
    }
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    print_figure("merge 1,000 records into the seeded store", {walls[5], cpus[5]}, 50.0);
  }
  // Most of the wall time here is the flush to disk of the atomic rewrite (fsync of the file and
  // of its folder); the CPU column is the store's own work.
  print_figure("seed a fresh store with the catalogue", median_ms(21, seed_fresh_store), 10.0);
  {
    seed_fresh_store();
    ThreatPatternDatabase db(user_paths(), oxlan::common::system_clock());
    const std::string text = make_text(1 << 20);
    db.check_content("warm");  // lowers the patterns once
    print_figure("check_content over 1 MiB against the seeded store",
                 median_ms(21, [&] { benchmark::DoNotOptimize(db.check_content(text)); }), 5.0);
  }
  std::printf("\n");
  std::fflush(stdout);
}

void BM_CheckVector100k(benchmark::State& state) {
  static ThreatPatternDatabase db(make_store_file(100000, "large.json"), oxlan::common::system_clock());
  std::mt19937_64 random(1);
  const FeatureVector query = random_vector(random);
  for (auto _ : state) benchmark::DoNotOptimize(db.check_vector(query));
}
BENCHMARK(BM_CheckVector100k)->Unit(benchmark::kMillisecond);

void BM_Open10k(benchmark::State& state) {
  const fs::path path = make_store_file(10000, "medium.json");
  for (auto _ : state) {
    ThreatPatternDatabase db(path, oxlan::common::system_clock());
    benchmark::DoNotOptimize(db.size());
  }
}
BENCHMARK(BM_Open10k)->Unit(benchmark::kMillisecond);

void BM_SeedFresh(benchmark::State& state) {
  for (auto _ : state) seed_fresh_store();
}
BENCHMARK(BM_SeedFresh)->Unit(benchmark::kMillisecond);

void BM_CheckContent1MiB(benchmark::State& state) {
  seed_fresh_store();
  ThreatPatternDatabase db(user_paths(), oxlan::common::system_clock());
  const std::string text = make_text(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(db.check_content(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CheckContent1MiB)->Unit(benchmark::kMillisecond);

// The index every command's start makes of the seeded store (the records themselves are read
// only when a look-up needs them).
void BM_IndexSeededStore(benchmark::State& state) {
  seed_fresh_store();
  const std::string text = oxlan::common::read_file(user_paths().threat_db(), std::size_t{1} << 30).value();
  for (auto _ : state) benchmark::DoNotOptimize(oxlan::kin_recall::detail::index_store_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_IndexSeededStore)->Unit(benchmark::kMicrosecond);

// A file scan's steps over the first MiB of a binary file, each on its own: the head's decoding,
// the lower-casing of the decoded text and the content look-up over it, and the file's vector.
std::string random_bytes(std::size_t size) {
  std::mt19937_64 random(11);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

void BM_DecodeHead1MiB(benchmark::State& state) {
  const std::string bytes = random_bytes(1 << 20);
  for (auto _ : state) {
    oxlan::kin_recall::FileHead head =
        oxlan::kin_recall::FileHead::decode(oxlan::common::LargeBlockString(bytes), bytes.size(), std::nullopt);
    benchmark::DoNotOptimize(head.text.data());
  }
}
BENCHMARK(BM_DecodeHead1MiB)->Unit(benchmark::kMicrosecond);

void BM_LowerDecodedBinary1MiB(benchmark::State& state) {
  const std::string text = oxlan::common::text::decode_utf8_drop(random_bytes(1 << 20));
  for (auto _ : state) benchmark::DoNotOptimize(oxlan::common::text::lower_large(text).data());
}
BENCHMARK(BM_LowerDecodedBinary1MiB)->Unit(benchmark::kMicrosecond);

void BM_CheckContentDecodedBinary1MiB(benchmark::State& state) {
  seed_fresh_store();
  ThreatPatternDatabase db(user_paths(), oxlan::common::system_clock());
  const std::string text = oxlan::common::text::decode_utf8_drop(random_bytes(1 << 20));
  for (auto _ : state) benchmark::DoNotOptimize(db.check_content(text));
}
BENCHMARK(BM_CheckContentDecodedBinary1MiB)->Unit(benchmark::kMicrosecond);

void BM_FileVectorFromHead1MiB(benchmark::State& state) {
  const std::string bytes = random_bytes(1 << 20);
  const oxlan::kin_recall::FileHead head =
      oxlan::kin_recall::FileHead::decode(oxlan::common::LargeBlockString(bytes), bytes.size(), std::nullopt);
  const oxlan::kin_recall::FeatureExtractor extractor;
  for (auto _ : state) benchmark::DoNotOptimize(extractor.extract_from_head("sample.dat", head));
}
BENCHMARK(BM_FileVectorFromHead1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::string home = (fs::temp_directory_path() / "oxlan-bench-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) return 1;
  ::setenv("HOME", home.c_str(), 1);  // nothing here may touch the real ~/.oxlan
  g_work = home;
  oxlan::common::Logger::get("oxlan").set_level(oxlan::common::LogLevel::kCritical);

  summary();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
