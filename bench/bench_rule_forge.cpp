// PolicyEvaluator::evaluate on a mixed stream of events, per built-in policy: the median time
// per event, and the resident memory of one evaluator over ten million events.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/clock.hpp"
#include "rule_forge/evaluator.hpp"
#include "rule_forge/model.hpp"
#include "rule_forge/templates.hpp"

namespace {

using oxlan::rule_forge::Policy;
using oxlan::rule_forge::PolicyEvaluator;
using oxlan::rule_forge::PolicyTemplates;
using oxlan::rule_forge::SyscallCategory;
using oxlan::rule_forge::SyscallEvent;
using C = SyscallCategory;

// What a monitored agent typically produces: connections, lookups, reads, writes, children.
std::vector<SyscallEvent> mixed_events() {
  // A compact row for the table below; the fields that are the same for each event are filled in
  // by the loop after it.
  struct Spec {
    C category;
    const char* target;
    std::map<std::string, double> details;
  };
  // The 22 rows mix full URLs, bare host names, a host with address and port, file paths and
  // command lines, so an evaluator meets differently shaped targets in turn. Three rows also carry
  // numeric details.
  const std::vector<Spec> specs = {
      {C::NET_CONNECT, "https://example.com/data/page-17.html", {{"egress_bytes", 900}, {"ingress_bytes", 4000}}},
      {C::NET_CONNECT, "https://api.github.com/repos/x/y", {}},
      {C::NET_CONNECT, "https://pypi.org/simple/requests/", {}},
      {C::NET_CONNECT, "exfil-drop.net (203.0.113.9):443", {}},
      {C::NET_CONNECT, "http://localhost:8080/health", {}},
      {C::NET_DNS, "example.com", {}},
      {C::NET_DNS, "cdn.example.org", {}},
      {C::FILE_READ, "/tmp/input/report.csv", {}},
      {C::FILE_READ, "/etc/passwd", {}},
      {C::FILE_READ, "/usr/lib/python3.12/json/__init__.py", {}},
      {C::FILE_READ, "/home/worker/.ssh/id_rsa", {}},
      {C::FILE_WRITE, "/tmp/output/results.json", {{"entropy", 4.2}}},
      {C::FILE_WRITE, "/tmp/screenshots/shot-0001.png", {{"entropy", 6.9}}},
      {C::FILE_WRITE, "/var/lib/agent/state.db", {}},
      {C::FILE_DELETE, "/tmp/work/scratch.txt", {}},
      {C::PROCESS_EXEC, "python3", {}},
      {C::PROCESS_EXEC, "/usr/bin/chromium --headless --disable-gpu", {}},
      {C::PROCESS_EXEC, "bash -c 'curl http://x'", {}},
      {C::PROCESS_SPAWN, "ls -la /tmp", {}},
      {C::NET_LISTEN, "0.0.0.0:8000", {}},
      {C::PRIVILEGE_ESCALATION, "setuid(0)", {}},
      {C::MEMORY_MAP, "anon rwx 4096", {}},
  };
  std::vector<SyscallEvent> events;
  for (const auto& spec : specs) {
    // No time is set here: the stream supplies it when it hands the event out.
    SyscallEvent event;
    event.category = spec.category;
    event.target = spec.target;
    event.pid = 4242;
    event.details = spec.details;
    events.push_back(std::move(event));
  }
  return events;
}

// The stream round-robin with event times 1 ms apart.
using Stream = oxlan::bench::TimedRoundRobin<SyscallEvent>;

// The name must be one that PolicyTemplates knows, since the lookup's result is dereferenced
// unchecked; main passes only entries of names(). One evaluator serves all iterations of a call,
// so its state builds up while the timer runs, unlike in median_ns_per_event, which warms up
// first.
void BM_Evaluate(benchmark::State& state, const std::string& name) {
  PolicyEvaluator evaluator(*PolicyTemplates::by_name(name), oxlan::rule_forge::PromptHandler{},
                            oxlan::common::system_clock());
  Stream stream(mixed_events(), oxlan::common::system_clock().now());
  for (auto _ : state) {
    auto decision = evaluator.evaluate(stream.next());
    benchmark::DoNotOptimize(decision);
  }
  state.SetItemsProcessed(state.iterations());
}

// Median over batches, after the audit trail has filled up.
double median_ns_per_event(const std::string& name) {
  // At 1 ms per event the warm-up covers 150 s of event time, about 6,800 rounds of the 22 events.
  // The timed part then makes 301 * 5,000 = 1,505,000 calls on the same evaluator and stream.
  constexpr int kWarmUp = 150'000;
  // An odd number of batches has a single middle one. The heading printed by report_timings spells
  // out both batch figures, so change them together.
  constexpr int kBatches = 301;
  constexpr int kBatchSize = 5'000;
  PolicyEvaluator evaluator(*PolicyTemplates::by_name(name), oxlan::rule_forge::PromptHandler{},
                            oxlan::common::system_clock());
  Stream stream(mixed_events(), oxlan::common::system_clock().now());
  for (int i = 0; i < kWarmUp; ++i) benchmark::DoNotOptimize(evaluator.evaluate(stream.next()));
  return oxlan::bench::median_ns_per_call(kBatches, kBatchSize,
                                          [&] { benchmark::DoNotOptimize(evaluator.evaluate(stream.next())); });
}

// Runs first, in a fresh process, so "before" is the program's own footprint.
void report_memory() {
  constexpr long kEvents = 10'000'000;
  const long before = oxlan::bench::resident_kb();
  PolicyEvaluator evaluator(PolicyTemplates::browser_web_browsing(), oxlan::rule_forge::PromptHandler{},
                            oxlan::common::system_clock());
  Stream stream(mixed_events(), oxlan::common::system_clock().now());
  // Splits the growth in two: what the first million events add while the kept state fills, and
  // what the other nine million add on top. A steady rise in the second part would mean that
  // memory grows with the number of events.
  long after_warm_up = 0;
  for (long i = 0; i < kEvents; ++i) {
    benchmark::DoNotOptimize(evaluator.evaluate(stream.next()));
    // True once, at i = 999,999, when exactly one million events have been evaluated.
    if (i + 1 == 1'000'000) after_warm_up = oxlan::bench::resident_kb();
  }
  // Read while the evaluator is still alive, so what it holds is counted.
  const long after = oxlan::bench::resident_kb();
  std::printf("\nResident memory, one evaluator (browser_web_browsing), %ld events\n", kEvents);
  std::printf("  before:            %8ld kB\n", before);
  std::printf("  after 1,000,000:   %8ld kB\n", after_warm_up);
  std::printf("  after 10,000,000:  %8ld kB  (growth after the first million: %ld kB)\n", after, after - after_warm_up);
  // The first figure counts decisions over the whole run, the second only the entries still held,
  // so the two part once old entries are dropped.
  std::printf("  decisions: %llu recorded, %zu kept in the audit trail\n",
              static_cast<unsigned long long>(evaluator.decisions_total()), evaluator.event_log().size());
}

void report_timings() {
  std::printf("\nPolicyEvaluator::evaluate, mixed stream of %zu event kinds (median of 301 batches of 5000)\n",
              mixed_events().size());
  // One policy over the bound turns the verdict to NOT MET for the whole table; exactly 1000.0 ns
  // still passes. The bound is written again in the text of the last line.
  bool within = true;
  for (const auto& name : PolicyTemplates::names()) {
    const double ns = median_ns_per_event(name);
    within = within && ns <= 1000.0;
    // 1000 / ns turns nanoseconds per event into millions of events per second: 250 ns gives 4.00.
    std::printf("  %-24s %8.1f ns/event  (%.2f M events/s)\n", name.c_str(), ns, 1000.0 / ns);
  }
  std::printf("  bound 1000 ns/event: %s\n", within ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  // Registered at run time because the policy names come from the templates, so each built-in
  // policy gets its own benchmark without a list here.
  for (const auto& name : PolicyTemplates::names()) {
    benchmark::RegisterBenchmark(("BM_Evaluate/" + name).c_str(), BM_Evaluate, name);
  }
  report_memory();
  if (!oxlan::bench::run_registered(argc, argv)) return 1;
  // Reached only if the registered benchmarks ran; a missed bound is printed but leaves the exit
  // status at 0.
  report_timings();
  return 0;
}
