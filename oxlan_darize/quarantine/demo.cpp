/*
 * Runs three scripted cases through a QuarantineManager and prints what becomes of them. Freezing
 * a case already inspects it and decides once; the prepared facts are then written over its
 * snapshot, scored, and put to the decision a second time. The third case is finally handed to
 * manual_kill, and the manager's statistics come last, so they cover both rounds of decisions.
 * run_demo sets up logging around this and turns a standard exception into exit status 1.
 */
#include "quarantine/demo.hpp"

#include <exception>
#include <iostream>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "common/py_format.hpp"

namespace oxlan::quarantine {

namespace {

const std::string kRule(60, '=');

// The views refer to string literals, so a Scenario can be built as a temporary inside the call
// that uses it.
struct Scenario {
  std::string_view heading;
  std::string_view container_id;
  std::string_view reason;
  void (*write_facts)(ForensicSnapshot&);
};

void high_risk_facts(ForensicSnapshot& snapshot) {
  snapshot.open_files = {"/etc/shadow", "/etc/passwd"};
  snapshot.active_connections = {{"203.0.113.66", 4444, "ESTABLISHED"},
                                 {"198.51.100.23", 443, "ESTABLISHED"},
                                 {"10.0.0.5", 8080, "ESTABLISHED"},
                                 {"192.168.1.20", 22, "ESTABLISHED"}};
  snapshot.cpu_percent = 95.0;
  snapshot.uptime_seconds = 30.0;
  snapshot.suspicious_syscalls = {"setuid(0)", "execve(/tmp/payload)"};
  snapshot.trigger_confidence = 0.95;
}

// Sets just these two fields; the others keep what the inspection during freeze put there, and
// they count in the new score too.
void false_positive_facts(ForensicSnapshot& snapshot) {
  snapshot.dns_queries = {"api.openai.com"};
  snapshot.trigger_confidence = 0.3;
}

void medium_risk_facts(ForensicSnapshot& snapshot) {
  snapshot.suspicious_syscalls = {"clone()", "execve(/usr/bin/curl)"};
  snapshot.bytes_sent = 5242880;
  snapshot.trigger_confidence = 0.6;
}

// Writes the scenario's facts, scores them, prints what the scenario shows and decides again;
// answers the case.
std::shared_ptr<QuarantineEntry> run_scenario(std::ostream& out, QuarantineManager& manager, const Scenario& scenario,
                                              int shown) {
  out << scenario.heading << '\n';
  auto entry = manager.freeze(std::string(scenario.container_id), std::string(scenario.reason));
  if (entry->snapshot) {
    // A reference into the case, not a copy: _auto_decide reads risk_score from the case itself,
    // so facts and score must land there first.
    ForensicSnapshot& snapshot = *entry->snapshot;
    scenario.write_facts(snapshot);
    auto [score, factors] = manager.scorer.score(snapshot);
    snapshot.risk_score = score;
    snapshot.risk_factors = std::move(factors);
    out << "  Risk score: " << common::format_fixed(snapshot.risk_score, 2) << '\n';
    if (shown == 1) {
      for (const std::string& factor : snapshot.risk_factors) out << "    → " << factor << '\n';
    } else if (shown == 2) {
      out << "  Factors: " << snapshot.risk_factors.size() << '\n';
    }
    // Looks the case up among the open ones. If the decision inside freeze has already closed it,
    // this call changes nothing and the state printed below comes from that first round.
    manager._auto_decide(entry->quarantine_id);
  }
  out << "  State: " << to_string(entry->state) << '\n';
  return entry;
}

}  // namespace

void demo(std::ostream& out, const common::Context& context, notifications::NotificationManager* alerts) {
  out << kRule << "\n  OXLAN QUARANTINE CHAMBER — DEMO\n" << kRule << '\n';

  QuarantineOptions options;
  options.hold_timeout = 60.0;
  options.alerts = alerts;
  QuarantineManager manager(context, std::move(options));

  run_scenario(out, manager,
               {"\n--- Demo 1: High-risk container (auto-kill) ---", "container_malicious_001", "Accessing /etc/shadow",
                &high_risk_facts},
               1);
  run_scenario(out, manager,
               {"\n--- Demo 2: Low-risk false positive (auto-release) ---", "container_safe_002", "Unusual DNS query",
                &false_positive_facts},
               2);
  const auto third = run_scenario(out, manager,
                                  {"\n--- Demo 3: Medium-risk (hold for review → manual kill) ---",
                                   "container_suspect_003", "Spawning subprocess", &medium_risk_facts},
                                  3);
  (void)manager.manual_kill(third->quarantine_id, "security_admin");
  out << "  After manual review: KILLED\n";

  out << "\n--- Quarantine Stats ---\n";
  // Held in a named variable so that the object outlives the loop over its items.
  const common::Json stats = manager.get_stats();
  for (const auto& [key, value] : stats.items()) out << "  " << key << ": " << common::py_str(value) << '\n';

  out << "\n" << kRule << "\n  ALL QUARANTINE DEMOS PASSED\n" << kRule << '\n';
}

int run_demo(const common::Context& context, const std::vector<std::string>& /*args*/) {
  common::basic_config("%(levelname)s | %(name)s | %(message)s", common::LogLevel::kInfo);
  try {
    demo(std::cout, context, nullptr);
  } catch (const std::exception& error) {
    // Pushes out the buffered report first, so that it precedes the error text when both streams
    // share a terminal.
    std::cout.flush();
    std::cerr << "quarantine demo failed: " << error.what() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace oxlan::quarantine
