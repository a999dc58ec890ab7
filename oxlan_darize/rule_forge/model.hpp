#pragma once
// The vocabulary every monitored agent is judged in: verdicts, event categories, monitoring
// modes, limits, rules, anomaly thresholds, policies, events and decisions.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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
  // Whether the pattern matches `target` somewhere whose byte span [begin, end) `admits`
  // allows. Every way the pattern can match is tried, not only the first one found, and a
  // span is judged with the whole target around it (anchors and look-around see all of it).
  common::Expected<bool> matches_within(std::string_view target,
                                        const std::function<bool(std::size_t, std::size_t)>& admits) const;

  common::Json to_dict() const;
  bool operator==(const BehavioralRule& other) const;

 private:
  struct Compiled;
  const Compiled& compiled() const;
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

// One value of an event's details: a whole number, a measurement or a text.
using DetailValue = std::variant<std::int64_t, double, std::string>;

// An event's extra facts, in the order the producer gave them: figures the anomaly heuristics
// read ("egress_bytes", "ingress_bytes", "entropy") and descriptive texts ("action", the peer
// of a connection). A key is held once; setting it again replaces its value in place.
class EventDetails {
 public:
  using Entry = std::pair<std::string, DetailValue>;

  EventDetails() = default;
  EventDetails(std::initializer_list<Entry> entries);
  // Figures alone, as producers that only measure hand them over (in key order).
  EventDetails(const std::map<std::string, double>& figures);

  void set(std::string key, DetailValue value);
  // The value under `key`, or nullptr.
  const DetailValue* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value as a number when it is one (whole or not); std::nullopt when absent or text.
  std::optional<double> number(std::string_view key) const;
  // The value when it is a text; std::nullopt when absent or a number.
  std::optional<std::string> text(std::string_view key) const;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // Keys in the order given; whole numbers as integers, measurements as floats.
  common::Json to_dict() const;
  bool operator==(const EventDetails&) const = default;

 private:
  std::vector<Entry> entries_;
};

// How an event's target is laid out, for the rules that admit it.
enum class TargetForm {
  kText,  // free text: rule patterns are searched anywhere in it
  // A connection of the live watch: "address", "address:port", "name (address)" or
  // "name (address):port". An ALLOW rule's match then counts only when it keeps to the bounds
  // of the host name or the address, so a look-alike host never borrows an allowed name.
  kEndpoint,
};

// One observed action.
struct SyscallEvent {
  double timestamp = 0.0;  // epoch seconds when observed; the evaluator's clock for its windows
  SyscallCategory category = SyscallCategory::FILE_READ;
  std::string target;  // URL or connection text, file path or command line
  std::int64_t pid = 0;
  EventDetails details;
  TargetForm target_form = TargetForm::kText;

  bool operator==(const SyscallEvent&) const = default;
};

// The answer for one event.
struct PolicyDecision {
  Verdict verdict = Verdict::DENY;
  std::optional<std::string> rule_matched;
  SyscallEvent event;
  double confidence = 1.0;
  double timestamp = 0.0;  // epoch seconds; the evaluator stamps each decision with its clock
};

}  // namespace oxlan::rule_forge
