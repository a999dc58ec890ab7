#pragma once
// Judges the observed actions of one monitored program against one policy: allowlists,
// first-match rules with rate limits, anomaly heuristics, the default verdict, and in
// supervised mode a person's answer. One evaluator per program, used from one thread.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "rule_forge/model.hpp"
#include "rule_forge/supervised.hpp"

namespace oxlan::rule_forge {

class PolicyEvaluator {
 public:
  // The audit trail keeps this many of the most recent decisions.
  static constexpr std::size_t kAuditTrailLimit = 100'000;
  // Pending prompts are kept up to the same bound.
  static constexpr std::size_t kPromptLimit = 100'000;

  // Works on the caller's policy itself: changes made through it apply from the next event,
  // and allow-always answers widen its allowlists for every holder. Without a handler the
  // terminal prompt asks. `clock` stamps decisions and prompts and starts the idle tracking;
  // it must outlive the evaluator.
  explicit PolicyEvaluator(std::shared_ptr<Policy> policy, PromptHandler prompt_handler, const common::Clock& clock);
  // Takes the policy over; reach it through policy().
  explicit PolicyEvaluator(Policy policy, PromptHandler prompt_handler, const common::Clock& clock);

  // Judges one event and records the decision. Fails, recording nothing for the event, when a
  // rule's pattern does not compile or the prompt handler fails.
  common::Expected<PolicyDecision> evaluate(const SyscallEvent& event);

  // Whether the event's target is on the allowlist of its target type.
  bool check_allowlists(const SyscallEvent& event) const;
  // True when the policy is in supervised mode (read afresh each time).
  bool is_supervised() const { return policy_->mode == MonitoringMode::SUPERVISED; }

  // Adds the event's host, path or command word to the matching allowlist (and, when the
  // policy's saved file is known, to that file; a failure there is logged, never raised).
  void add_to_allowlist(const SyscallEvent& event);

  // One map per kept decision, oldest first: timestamp, verdict, rule, category, target,
  // confidence.
  common::Json get_audit_trail() const;

  Policy& policy() { return *policy_; }
  const Policy& policy() const { return *policy_; }
  const std::shared_ptr<Policy>& shared_policy() const { return policy_; }

  // The most recent decisions (at most kAuditTrailLimit), oldest first.
  const std::deque<PolicyDecision>& event_log() const { return event_log_; }
  // Every decision ever recorded, also those the trail no longer keeps.
  std::uint64_t decisions_total() const { return decisions_total_; }
  std::uint64_t decisions_with(Verdict verdict) const { return verdict_totals_[static_cast<int>(verdict) - 1]; }
  const std::deque<SupervisedPrompt>& pending_prompts() const { return pending_prompts_; }
  std::uint64_t prompts_total() const { return prompts_total_; }

  // Event times of a rate-limited rule's matches within its window; empty when unknown.
  std::deque<double> rate_counter(const std::string& description) const;
  std::size_t rate_counter_keys() const { return rate_counters_.size(); }
  std::int64_t total_ingress_bytes() const { return total_ingress_bytes_; }
  std::int64_t total_egress_bytes() const { return total_egress_bytes_; }
  const std::deque<double>& dns_query_timestamps() const { return dns_query_timestamps_.times; }
  double last_activity_time() const { return last_activity_time_; }
  std::optional<double> idle_since() const { return idle_since_; }

  // The saved policy file that allow-always answers are also written to (none by default).
  const std::optional<std::filesystem::path>& policy_source_path() const { return policy_source_path_; }
  void set_policy_source_path(std::optional<std::filesystem::path> path) { policy_source_path_ = std::move(path); }

 private:
  // Event times in arrival order; kept sorted-aware so pruning a window is a pop from the
  // front in the usual case, and still exact when times arrive out of order.
  struct TimeWindow {
    std::deque<double> times;
    bool ordered = true;
    double window = 0.0;
    // Keeps the times strictly after `cutoff`.
    void prune(double cutoff);
    void add(double now);
  };

  common::Expected<PolicyDecision> evaluate_event(const SyscallEvent& event);
  bool endpoint_allowlisted(std::string_view target) const;
  std::optional<PolicyDecision> check_anomalies(const SyscallEvent& event, bool on_allowed);
  std::size_t recent_decisions(double cutoff, std::int64_t enough) const;
  bool over_rate_limit(const BehavioralRule& rule, double now);
  void sweep_rate_counters(double now);
  PolicyDecision make_decision(const SyscallEvent& event, Verdict verdict, std::optional<std::string> rule,
                               double confidence = 1.0) const;
  const PolicyDecision& record(PolicyDecision decision);
  common::Expected<PolicyDecision> maybe_supervised(const SyscallEvent& event, Verdict verdict,
                                                    std::string rule_matched);
  common::Expected<PolicyDecision> handle_supervised(const SyscallEvent& event, Verdict verdict,
                                                     std::string rule_matched);

  std::shared_ptr<Policy> policy_;
  const common::Clock* clock_;
  std::deque<PolicyDecision> event_log_;
  std::uint64_t decisions_total_ = 0;
  std::uint64_t verdict_totals_[4] = {0, 0, 0, 0};
  std::unordered_map<std::string, TimeWindow> rate_counters_;
  std::int64_t total_ingress_bytes_ = 0;
  std::int64_t total_egress_bytes_ = 0;
  TimeWindow dns_query_timestamps_;
  double last_activity_time_;
  std::optional<double> idle_since_;
  PromptHandler prompt_handler_;
  std::deque<SupervisedPrompt> pending_prompts_;
  std::uint64_t prompts_total_ = 0;
  std::optional<std::filesystem::path> policy_source_path_;
};

}  // namespace oxlan::rule_forge
