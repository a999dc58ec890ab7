#pragma once
// The vocabulary every monitored agent is judged in: verdicts, event categories, monitoring
// modes, limits, rules, anomaly thresholds, policies, events and decisions.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/json_text.hpp"

namespace oxlan::rule_forge {

// The outcome of a decision; stored and shown by member name.
enum class Verdict { ALLOW = 1, DENY = 2, QUARANTINE = 3, KILL = 4 };

// How a policy's non-allowed outcomes take effect; stored by value.
enum class MonitoringMode { AUTONOMOUS, SUPERVISED };

// The kind of an observed event; stored by value.
enum class SyscallCategory {
  FILE_READ,
  FILE_WRITE,
  FILE_DELETE,
  NET_CONNECT,
  NET_LISTEN,
  NET_DNS,
  PROCESS_SPAWN,
  PROCESS_EXEC,
  PRIVILEGE_ESCALATION,
  MEMORY_MAP,
  DEVICE_ACCESS,
};

inline constexpr Verdict kAllVerdicts[] = {Verdict::ALLOW, Verdict::DENY, Verdict::QUARANTINE, Verdict::KILL};
inline constexpr MonitoringMode kAllModes[] = {MonitoringMode::AUTONOMOUS, MonitoringMode::SUPERVISED};
inline constexpr SyscallCategory kAllCategories[] = {
    SyscallCategory::FILE_READ,     SyscallCategory::FILE_WRITE,    SyscallCategory::FILE_DELETE,
    SyscallCategory::NET_CONNECT,   SyscallCategory::NET_LISTEN,    SyscallCategory::NET_DNS,
    SyscallCategory::PROCESS_SPAWN, SyscallCategory::PROCESS_EXEC,  SyscallCategory::PRIVILEGE_ESCALATION,
    SyscallCategory::MEMORY_MAP,    SyscallCategory::DEVICE_ACCESS,
};

// Member name ("KILL"); a verdict has no other text form.
std::string_view to_string(Verdict verdict);
// Text value ("supervised").
std::string_view to_string(MonitoringMode mode);
// Text value ("net_connect").
std::string_view to_string(SyscallCategory category);
// Member name ("NET_CONNECT").
std::string_view member_name(SyscallCategory category);
std::string_view member_name(MonitoringMode mode);
// "Verdict.KILL", "MonitoringMode.AUTONOMOUS", "SyscallCategory.NET_CONNECT": the fingerprint's form.
std::string qualified_name(Verdict verdict);
std::string qualified_name(MonitoringMode mode);
std::string qualified_name(SyscallCategory category);

// Exact, case-sensitive lookups; std::nullopt for a text that names no member.
std::optional<Verdict> verdict_from_name(std::string_view name);
std::optional<MonitoringMode> mode_from_value(std::string_view value);
std::optional<SyscallCategory> category_from_value(std::string_view value);

// The limits of one monitored run; carried, stored and fingerprinted here, enforced by the runner.
struct ResourceLimits {
  double max_cpu_percent = 80.0;
  std::int64_t max_memory_mb = 256;
  std::int64_t max_disk_write_mb = 100;
  std::int64_t max_net_egress_mb = 50;
  std::int64_t max_open_files = 256;
  std::int64_t max_child_processes = 4;
  std::int64_t max_execution_seconds = 300;

  common::Json to_dict() const;
  bool operator==(const ResourceLimits&) const = default;
};

namespace thresholds {

// The anomaly thresholds a policy carries. Not the behavioural detector of oddity_watch: five
// fields steer the evaluator's heuristics, the other six only travel with the policy.
struct OddityWatch {
  double max_egress_ingress_ratio = 10.0;
  double idle_burst_threshold_seconds = 30.0;
  std::int64_t burst_syscall_count = 50;
  std::int64_t max_dns_queries_per_minute = 30;
  double max_write_entropy = 7.5;
  std::int64_t max_process_tree_depth = 3;
  double loop_threshold = 0.7;
  double rate_spike_multiplier = 5.0;
  double stall_timeout = 300.0;
  std::int64_t max_requests_per_minute = 60;
  double cpu_violation_seconds = 30.0;

  common::Json to_dict() const;
  bool operator==(const OddityWatch&) const = default;
};

}  // namespace thresholds

// One rule of a policy. Its pattern is compiled on first use and again only when the text
// changes; like the rest of a policy, a rule is used from one thread at a time.
struct BehavioralRule {
  SyscallCategory category = SyscallCategory::FILE_READ;
  std::string pattern;
  Verdict verdict = Verdict::DENY;
  std::string description;
  std::optional<std::int64_t> max_count;
  double rate_window_seconds = 10.0;

  BehavioralRule() = default;
  BehavioralRule(SyscallCategory category, std::string pattern, Verdict verdict, std::string description,
                 std::optional<std::int64_t> max_count = std::nullopt, double rate_window_seconds = 10.0);

  // Whether the pattern is found anywhere in `target` (unanchored, case-sensitive search).
  // A pattern that does not compile is an error.
  common::Expected<bool> matches(std::string_view target) const;
  // The map form: the value under "target", or the empty text when the key is missing.
  common::Expected<bool> matches(const std::map<std::string, std::string>& syscall_event) const;

  common::Json to_dict() const;
  bool operator==(const BehavioralRule& other) const;

 private:
  struct Compiled;
  mutable std::shared_ptr<const Compiled> compiled_;
};

// One named policy. Callers share one object with their evaluator: allow-always answers
// widen its allowlists in place.
struct Policy {
  std::string name;
  std::string description;
  std::string version = "1.0.0";
  ResourceLimits resource_limits;
  std::vector<BehavioralRule> rules;
  thresholds::OddityWatch oddity_watch;
  Verdict default_verdict = Verdict::DENY;
  MonitoringMode mode = MonitoringMode::AUTONOMOUS;
  std::vector<std::string> allowed_domains;
  std::vector<std::string> allowed_paths;
  std::vector<std::string> allowed_commands;

  Policy() = default;
  Policy(std::string name, std::string description) : name(std::move(name)), description(std::move(description)) {}

  // The stored form: eleven members in field order, enums by name (verdicts) or value.
  common::Json to_dict() const;
  // 16 lower-case hex digits of the SHA-256 of the canonical text (sorted keys, qualified
  // enum names); computed afresh from the current contents at each call.
  std::string get_policy_hash() const;
  // The canonical one-line text that get_policy_hash digests.
  std::string canonical_text() const;

  bool operator==(const Policy&) const = default;
};

// One observed action.
struct SyscallEvent {
  double timestamp = 0.0;  // epoch seconds when observed; the evaluator's clock for its windows
  SyscallCategory category = SyscallCategory::FILE_READ;
  std::string target;  // URL or connection text, file path or command line
  std::int64_t pid = 0;
  // "egress_bytes" / "ingress_bytes" of connections, "entropy" of file writes.
  std::map<std::string, double> details;

  bool operator==(const SyscallEvent&) const = default;
};

// The wall-clock time in epoch seconds (the default time stamp of a new decision).
double wall_time();

// The answer for one event.
struct PolicyDecision {
  Verdict verdict = Verdict::DENY;
  std::optional<std::string> rule_matched;
  SyscallEvent event;
  double confidence = 1.0;
  double timestamp = wall_time();
};

}  // namespace oxlan::rule_forge
