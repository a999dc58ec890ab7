/*
 * Judges one system event at a time: the allowlists come first, then the first matching rule, then
 * the anomaly checks, then the policy's default verdict. When the policy is supervised, an outcome
 * other than ALLOW is first put to the prompt handler, whose answer decides. Finished decisions go
 * through record() into a bounded trail, which the burst check reads back. Rate counters, traffic
 * totals, DNS times and the idle mark live on between calls, so the order of events affects the
 * verdicts. No lock is taken here, so callers must not let calls on one evaluator overlap.
 */
#include "rule_forge/evaluator.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "common/log.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "rule_forge/allowlist_file.hpp"
#include "rule_forge/targets.hpp"

namespace oxlan::rule_forge {

namespace {

constexpr std::string_view kAllowlisted = "Allowlisted (allow-always)";
constexpr std::string_view kRateLimited = "Rate limit exceeded: ";
constexpr std::string_view kDefaultRule = "Default policy (no rule matched)";

// Egress at or above this with no ingress at all is an exfiltration on its own.
constexpr std::int64_t kPureEgressFloor = 10LL * 1024 * 1024;
constexpr double kDnsWindowSeconds = 60.0;
constexpr double kBurstWindowSeconds = 1.0;

const common::Logger& evaluator_log() {
  return common::Logger::get("oxlan.policy");
}

// Hosts and entries compare without case and without surrounding dots.
std::string fold_host(std::string_view text) {
  // Only text with a byte above 0x7f needs the general lower(). Either way ".Example.COM." folds
  // to "example.com".
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  const std::string lowered = ascii ? common::text::ascii_lower(text) : common::text::lower(text);
  return std::string(common::text::strip_chars(lowered, "."));
}

// A byte count from an event's details: whole, non-negative bytes (a fraction is dropped,
// nonsense counts as nothing) so the running totals only grow.
std::int64_t byte_count(const EventDetails& details, std::string_view key) {
  const double value = details.number(key).value_or(0.0);
  if (!(value > 0.0)) return 0;  // also NaN
  // Converting a double too large for the integer type is undefined, so such values, infinity
  // included, are pinned to the maximum before the cast.
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

// Needs a non-negative `more`, which byte_count() guarantees; the subtraction then cannot
// overflow, and a total that reaches the maximum stays there.
std::int64_t saturating_add(std::int64_t total, std::int64_t more) {
  if (total > std::numeric_limits<std::int64_t>::max() - more) return std::numeric_limits<std::int64_t>::max();
  return total + more;
}

// The default handler: the terminal prompt. A broken terminal fails the evaluation.
common::Expected<std::optional<SupervisedDecision>> ask_at_terminal(const SupervisedPrompt& prompt) {
  // The handler type allows for no answer at all, hence the optional; this handler gives either an
  // answer or an error.
  const common::Expected<SupervisedDecision> answer = cli_supervised_prompt(prompt);
  if (!answer) return answer.take_error();
  return std::optional<SupervisedDecision>(*answer);
}

}  // namespace

// Keeps only times strictly later than the cutoff. While the times ascend, the expired ones sit at
// the front and popping can stop at the first live one.
void PolicyEvaluator::TimeWindow::prune(double cutoff) {
  if (ordered) {
    while (!times.empty() && !(times.front() > cutoff)) times.pop_front();
  } else {
    // Once a time has gone backwards, every entry must be looked at. Dropping some may restore the
    // order: 5, 9, 7 with cutoff 8 leaves just 9, and the quick way is open again.
    std::erase_if(times, [cutoff](double t) { return !(t > cutoff); });
    ordered = std::is_sorted(times.begin(), times.end());
  }
}

void PolicyEvaluator::TimeWindow::add(double now) {
  if (!times.empty() && now < times.back()) ordered = false;
  times.push_back(now);
}

// A null policy becomes a default-constructed one and an empty handler the terminal prompt. The
// clock is held by pointer and must outlive the evaluator. The first event's idle gap is measured
// from construction, because last_activity_time_ starts at the clock's present time.
PolicyEvaluator::PolicyEvaluator(std::shared_ptr<Policy> policy, PromptHandler prompt_handler,
                                 const common::Clock& clock)
    : policy_(policy ? std::move(policy) : std::make_shared<Policy>()),
      clock_(&clock),
      last_activity_time_(clock.now()),
      prompt_handler_(prompt_handler ? std::move(prompt_handler) : PromptHandler(ask_at_terminal)) {}

// The policy moves into a shared one of the evaluator's own, so entries added by allow-always do
// not show in the caller's object.
PolicyEvaluator::PolicyEvaluator(Policy policy, PromptHandler prompt_handler, const common::Clock& clock)
    : PolicyEvaluator(std::make_shared<Policy>(std::move(policy)), std::move(prompt_handler), clock) {}

common::Expected<PolicyDecision> PolicyEvaluator::evaluate(const SyscallEvent& event) {
  // Whatever is thrown all the same (memory running out, a handler that breaks its contract)
  // fails this one event and never leaves the library.
  try {
    return evaluate_event(event);
  } catch (const std::exception& error) {
    return common::Expected<PolicyDecision>::failure(error.what());
  } catch (...) {
    return common::Expected<PolicyDecision>::failure("the evaluation failed");
  }
}

common::Expected<PolicyDecision> PolicyEvaluator::evaluate_event(const SyscallEvent& event) {
  // Windows and idle gaps run on the event's own time, whereas decisions are stamped from the
  // clock. The burst check compares the two, so both need the same time base.
  const double now = event.timestamp;

  // A hit returns before the rules and anomaly checks, so an allowlisted event advances no rate
  // counter, traffic total, DNS window or idle mark. It is still recorded, and so counts toward a
  // burst.
  if (check_allowlists(event)) {
    return common::Expected<PolicyDecision>::success(
        record(make_decision(event, Verdict::ALLOW, std::string(kAllowlisted))));
  }

  // A connection's ALLOW rules must name its host, not text that merely contains the name:
  // "localhost.attacker.net" and "2001:db8::1:443" hold "localhost" and "::1" all the same.
  std::optional<EndpointParts> endpoint;
  if (event.target_form == TargetForm::kEndpoint) endpoint = endpoint_parts(event.target);
  // Dereferences `endpoint` unchecked, so it may be used only where the endpoint is known to be
  // set, as the condition in the loop ensures.
  const auto admits = [&endpoint](std::size_t begin, std::size_t end) { return endpoint->admits(begin, end); };

  const BehavioralRule* matched = nullptr;
  for (const auto& rule : policy_->rules) {
    if (rule.category != event.category) continue;
    // Only ALLOW rules are held to the host's bounds. Rules with other verdicts keep the plain
    // match on the whole target.
    auto found = endpoint && rule.verdict == Verdict::ALLOW ? rule.matches_within(event.target, admits)
                                                            : rule.matches(event.target);
    // A rule that cannot be evaluated fails the event instead of being skipped, since skipping it
    // could let a later, milder rule decide. Nothing is recorded then.
    if (!found) return common::Expected<PolicyDecision>::failure(found.error());
    if (*found) {
      // The first match wins, so the order of the policy's rules matters.
      matched = &rule;
      break;
    }
  }

  if (matched != nullptr) {
    // Copies: a prompt handler may change the policy's rules while we wait for it.
    const Verdict verdict = matched->verdict;
    std::string description = matched->description;
    // The test for max_count must come first, as over_rate_limit() dereferences it. A rule past
    // its limit yields KILL whatever its own verdict.
    if (matched->max_count && over_rate_limit(*matched, now)) {
      return maybe_supervised(event, Verdict::KILL, std::string(kRateLimited) + description);
    }
    if (verdict == Verdict::ALLOW) {
      // A rule's ALLOW still has to pass the anomaly checks, without the burst test. A matched
      // rule with another verdict skips them, so its events leave the traffic totals and the idle
      // mark alone.
      if (auto anomaly = check_anomalies(event, true); anomaly && anomaly->verdict != Verdict::ALLOW) {
        if (is_supervised()) return handle_supervised(event, anomaly->verdict, anomaly->rule_matched.value_or(""));
        return common::Expected<PolicyDecision>::success(record(std::move(*anomaly)));
      }
    }
    return maybe_supervised(event, verdict, std::move(description));
  }

  // No rule matched, so the full set of checks applies, burst test included.
  if (auto anomaly = check_anomalies(event, false)) {
    if (is_supervised() && anomaly->verdict != Verdict::ALLOW) {
      return handle_supervised(event, anomaly->verdict, anomaly->rule_matched.value_or(""));
    }
    return common::Expected<PolicyDecision>::success(record(std::move(*anomaly)));
  }

  return maybe_supervised(event, policy_->default_verdict, std::string(kDefaultRule));
}

// Counts this use of the rule and tells whether it is one too many: with max_count 3, three uses
// inside the window pass and the fourth is over. Uses over the limit are counted as well, so
// steady retries keep the rule blocked. The counter is keyed by description, so rules with the
// same description share one.
bool PolicyEvaluator::over_rate_limit(const BehavioralRule& rule, double now) {
  // Must run before the reference below is taken, because the sweep may erase counters.
  sweep_rate_counters(now);
  TimeWindow& counter = rate_counters_[rule.description];
  // Stored with the counter so that the sweep can judge its age without the rule.
  counter.window = rule.rate_window_seconds;
  counter.prune(now - rule.rate_window_seconds);
  counter.add(now);
  return static_cast<std::int64_t>(counter.times.size()) > *rule.max_count;
}

void PolicyEvaluator::sweep_rate_counters(double now) {
  // A counter whose every time has left its window answers exactly as a new one would.
  std::erase_if(rate_counters_, [now](const auto& item) {
    const TimeWindow& counter = item.second;
    const double cutoff = now - counter.window;
    // In ascending order the last time is the newest, so one comparison settles it; unordered
    // times need the full scan below.
    if (counter.ordered) return counter.times.empty() || !(counter.times.back() > cutoff);
    return std::none_of(counter.times.begin(), counter.times.end(), [cutoff](double t) { return t > cutoff; });
  });
}

// Returns the first finding, or nothing when the event looks normal. It also updates running
// state, so it should run at most once per event. `on_allowed` switches off only the burst test. A
// finding returns early and leaves last_activity_time_ as it was.
std::optional<PolicyDecision> PolicyEvaluator::check_anomalies(const SyscallEvent& event, bool on_allowed) {
  const thresholds::OddityWatch& limits = policy_->oddity_watch;
  const double now = event.timestamp;

  if (event.category == SyscallCategory::NET_CONNECT) {
    // These totals cover the evaluator's whole life, not a window, so once the ratio is past its
    // limit later connections are flagged too until enough ingress brings it down.
    total_egress_bytes_ = saturating_add(total_egress_bytes_, byte_count(event.details, "egress_bytes"));
    total_ingress_bytes_ = saturating_add(total_ingress_bytes_, byte_count(event.details, "ingress_bytes"));
    // The floor of 1 avoids a division by zero while nothing has come in.
    const double ratio =
        static_cast<double>(total_egress_bytes_) / static_cast<double>(std::max<std::int64_t>(total_ingress_bytes_, 1));
    const bool pure_egress = total_ingress_bytes_ == 0 && total_egress_bytes_ >= kPureEgressFloor;
    // With a limit of 10, 150 bytes out and 10 in give a ratio of 15 and a confidence of 15 / 20 =
    // 0.75. Confidence is thus just above 0.5 right past the limit and reaches 1.0 at twice the
    // limit. With no ingress the ratio test is off, so small uploads before any reply are not
    // flagged.
    if ((total_ingress_bytes_ > 0 && ratio > limits.max_egress_ingress_ratio) || pure_egress) {
      // A ratio limit of zero (or below) leaves no scale to measure against: full confidence.
      const double confidence =
          limits.max_egress_ingress_ratio > 0.0 ? std::min(1.0, ratio / (limits.max_egress_ingress_ratio * 2)) : 1.0;
      return make_decision(event, Verdict::QUARANTINE,
                           "Exfiltration anomaly: " + std::to_string(total_egress_bytes_) + " bytes out / " +
                               std::to_string(total_ingress_bytes_) + " in",
                           confidence);
    }
  } else if (event.category == SyscallCategory::NET_DNS) {
    // Pruned before adding, so the count is this query plus those of the last 60 seconds. With a
    // limit of 100, the 101st is flagged.
    dns_query_timestamps_.prune(now - kDnsWindowSeconds);
    dns_query_timestamps_.add(now);
    const auto queries = dns_query_timestamps_.times.size();
    if (static_cast<std::int64_t>(queries) > limits.max_dns_queries_per_minute) {
      return make_decision(event, Verdict::QUARANTINE,
                           "DNS tunneling suspected: " + std::to_string(queries) + " queries/min", 0.8);
    }
  } else if (event.category == SyscallCategory::FILE_WRITE) {
    // A write without an entropy figure counts as 0.0.
    const double entropy = event.details.number("entropy").value_or(0.0);
    if (entropy > limits.max_write_entropy) {
      return make_decision(event, Verdict::KILL,
                           "Ransomware suspected: write entropy " + common::format_fixed(entropy, 2), 0.9);
    }
  }

  // The mark is set further down by the event that ends a long pause, so only later events can
  // trip this test. With a threshold of 300 and a burst size of 50: activity at 1000, then an
  // event at 1400, sets the mark to 1000. Events following at most a second apart keep it, and
  // once more than 50 recorded decisions fall within the last second, the next event is flagged. A
  // mark of 0.0 counts as none.
  if (!on_allowed && idle_since_ && *idle_since_ != 0.0 && now - *idle_since_ > limits.idle_burst_threshold_seconds) {
    const std::size_t recent = recent_decisions(now - kBurstWindowSeconds, limits.burst_syscall_count);
    if (static_cast<std::int64_t>(recent) > limits.burst_syscall_count) {
      const double gap = now - *idle_since_;
      // Clearing the mark gives one finding per pause; the rest of the burst is not flagged until
      // another long gap sets it again.
      idle_since_.reset();
      return make_decision(event, Verdict::QUARANTINE,
                           "Sleeper attack pattern: idle " + common::format_fixed(gap, 0) + "s then burst", 0.7);
    }
  }

  // A gap over the threshold marks where the pause began. One of more than a second is ordinary
  // pace and clears the mark, while a shorter one leaves it, so that a burst in progress can still
  // be tied to its pause.
  const double gap = now - last_activity_time_;
  if (gap > limits.idle_burst_threshold_seconds) {
    idle_since_ = last_activity_time_;
  } else if (gap > 1.0) {
    idle_since_.reset();
  }
  last_activity_time_ = now;
  return std::nullopt;
}

std::size_t PolicyEvaluator::recent_decisions(double cutoff, std::int64_t enough) const {
  // Decisions are stamped in creation order, so the newest ones are at the back: stop at the
  // first one outside the window, or once the count is past the burst size.
  std::size_t count = 0;
  for (auto it = event_log_.rbegin(); it != event_log_.rend(); ++it) {
    if (!(it->timestamp > cutoff)) break;
    ++count;
    // The caller only asks whether the count exceeds the limit, so for 50 it is enough to reach
    // 51.
    if (static_cast<std::int64_t>(count) > enough) break;
  }
  return count;
}

// Picks the list by the kind of target; an event of any other kind is never allowlisted. This only
// reads the policy, and add_to_allowlist() is its writing counterpart.
bool PolicyEvaluator::check_allowlists(const SyscallEvent& event) const {
  const std::string_view type = classify_target(event.category);
  if (type == "domain") {
    if (policy_->allowed_domains.empty()) return false;
    if (event.target_form == TargetForm::kEndpoint) return endpoint_allowlisted(event.target);
    const std::string host = fold_host(extract_domain(event.target));
    if (host.empty()) return false;
    for (const auto& raw : policy_->allowed_domains) {
      const std::string entry = fold_host(raw);
      if (entry.empty()) continue;
      if (host == entry) return true;
      // The character before the suffix must be a dot: "example.com" admits "api.example.com" but
      // not "badexample.com". The size test keeps the index in range.
      if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
        return true;
      }
    }
    return false;
  }
  if (type == "path") {
    if (policy_->allowed_paths.empty()) return false;
    const std::string path = normalize_path(event.target);
    for (const auto& raw : policy_->allowed_paths) {
      if (raw.empty()) continue;
      // Target and entry are normalized alike, so that two spellings of one path can meet.
      const std::string entry = normalize_path(raw);
      if (path == entry) return true;
      std::string_view prefix = entry;
      while (prefix.ends_with('/')) prefix.remove_suffix(1);
      // Requiring a "/" after the prefix lets "/data" admit "/data/x" but not "/database". An
      // entry that normalizes to "/" leaves an empty prefix and admits every path beginning with
      // "/".
      if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') return true;
    }
    return false;
  }
  if (type == "command") {
    if (policy_->allowed_commands.empty()) return false;
    const std::string word = command_word(event.target);
    // The word must equal an entry exactly, case included; entries are not folded or normalized
    // here.
    return std::find(policy_->allowed_commands.begin(), policy_->allowed_commands.end(), word) !=
           policy_->allowed_commands.end();
  }
  return false;
}

// A connection's host is held to its bounds as its rules are: an entry admits the host name
// and the names below it, or the address itself, never a name or address that merely ends in
// the entry's text (the entry 0.0.1 does not admit 127.0.0.1, nor "::1" the address
// 2001:db8::1).
bool PolicyEvaluator::endpoint_allowlisted(std::string_view target) const {
  const EndpointParts parts = endpoint_parts(target);
  const std::string name = fold_host(parts.name);
  const std::string address = fold_host(parts.address);
  const std::string host = fold_host(parts.host);
  const std::string ipv4(parts.mapped_ipv4());
  for (const auto& raw : policy_->allowed_domains) {
    const std::string entry = fold_host(raw);
    if (entry.empty()) continue;
    if (entry == host || entry == address || (!ipv4.empty() && entry == ipv4)) return true;
    // Only a name gets the rule for names below it; addresses have to be equal to the entry.
    if (!name.empty() && (entry == name || (name.size() > entry.size() && name.ends_with(entry) &&
                                            name[name.size() - entry.size() - 1] == '.'))) {
      return true;
    }
  }
  return false;
}

// Adds the event's target to the policy in memory and then, if the policy came from a file, to
// that file. It uses the same target kinds as check_allowlists(), so a later event with the same
// target is allowed without a prompt. A kind that has no list changes nothing.
void PolicyEvaluator::add_to_allowlist(const SyscallEvent& event) {
  const std::string_view type = classify_target(event.category);
  std::string entry;
  std::vector<std::string>* list = nullptr;
  if (type == "domain") {
    // A connection's host part, whole: an IPv6 address has colons of its own.
    entry = event.target_form == TargetForm::kEndpoint ? std::string(endpoint_parts(event.target).host)
                                                       : extract_domain(event.target);
    list = &policy_->allowed_domains;
  } else if (type == "path") {
    // Kept as it arrived; check_allowlists() normalizes it when comparing.
    entry = event.target;
    list = &policy_->allowed_paths;
  } else if (type == "command") {
    // An all-blank command has no first word: it counts as the empty command.
    entry = command_word(event.target);
    list = &policy_->allowed_commands;
  }
  if (list == nullptr) return;

  if (std::find(list->begin(), list->end(), entry) == list->end()) {
    list->push_back(entry);
    OXLAN_LOG(
        evaluator_log(), kInfo,
        "Allow-always: added " + std::string(type) + " '" + common::text::escape_control(entry) + "' to allowlist");
  }

  // An empty entry, such as the empty command, stays in memory only.
  if (policy_source_path_ && !policy_source_path_->empty() && !entry.empty()) {
    const auto saved = append_allowlist_to_yaml(*policy_source_path_, type, entry, *clock_);
    // A refused entry has already been logged by the append itself, and a missing file passes
    // silently. In each case the entry in memory stands.
    if (saved.outcome == AllowlistAppend::kFailed) {
      evaluator_log().warning("Failed to save allowlist to " + policy_source_path_->string() + ": " + saved.error);
    }
  }
}

// Lists the decisions still held, oldest first; those pushed out by the limit are gone from here
// but remain in the totals.
common::Json PolicyEvaluator::get_audit_trail() const {
  common::Json trail = common::Json::array();
  for (const auto& decision : event_log_) {
    common::Json entry = common::Json::object();
    entry["timestamp"] = decision.timestamp;
    entry["verdict"] = std::string(to_string(decision.verdict));
    entry["rule"] = decision.rule_matched ? common::Json(*decision.rule_matched) : common::Json(nullptr);
    entry["category"] = std::string(to_string(decision.event.category));
    entry["target"] = decision.event.target;
    entry["confidence"] = decision.confidence;
    trail.push_back(std::move(entry));
  }
  return trail;
}

// Hands out a copy, not pruned, so it may hold times already outside the window. An unknown
// description gives an empty list.
std::deque<double> PolicyEvaluator::rate_counter(const std::string& description) const {
  const auto found = rate_counters_.find(description);
  return found == rate_counters_.end() ? std::deque<double>() : found->second.times;
}

// Stamps the decision from the clock, not with the event's time. The result enters the trail only
// when passed to record().
PolicyDecision PolicyEvaluator::make_decision(const SyscallEvent& event, Verdict verdict,
                                              std::optional<std::string> rule, double confidence) const {
  PolicyDecision decision{verdict, std::move(rule), event, confidence, clock_->now()};
  return decision;
}

const PolicyDecision& PolicyEvaluator::record(PolicyDecision decision) {
  // Makes room before the push, so the trail never grows past its limit.
  if (event_log_.size() >= kAuditTrailLimit) event_log_.pop_front();
  ++decisions_total_;
  // The enum value less one is the index, so the Verdict values have to start at 1 and stay within
  // the array.
  ++verdict_totals_[static_cast<int>(decision.verdict) - 1];
  event_log_.push_back(std::move(decision));
  return event_log_.back();
}

common::Expected<PolicyDecision> PolicyEvaluator::maybe_supervised(const SyscallEvent& event, Verdict verdict,
                                                                   std::string rule_matched) {
  if (is_supervised() && verdict != Verdict::ALLOW) return handle_supervised(event, verdict, std::move(rule_matched));
  return common::Expected<PolicyDecision>::success(record(make_decision(event, verdict, std::move(rule_matched))));
}

// Files the question, asks the handler and records the decision that follows from the answer. The
// proposed verdict is only shown in the prompt: a blocked event ends as QUARANTINE even when KILL
// was proposed.
common::Expected<PolicyDecision> PolicyEvaluator::handle_supervised(const SyscallEvent& event, Verdict verdict,
                                                                    std::string rule_matched) {
  // Drops the oldest question at the limit; prompts_total_ goes on counting all that were asked.
  if (pending_prompts_.size() >= kPromptLimit) pending_prompts_.pop_front();
  pending_prompts_.emplace_back(event, verdict, rule_matched, clock_->now());
  ++prompts_total_;
  SupervisedPrompt& prompt = pending_prompts_.back();

  const common::Expected<std::optional<SupervisedDecision>> asked = prompt_handler_(prompt);
  // A failed handler ends the evaluation with no decision recorded, and the filed prompt stays
  // unanswered.
  if (!asked) return asked.take_error();
  const std::optional<SupervisedDecision> answer = *asked;
  prompt.decision = answer;

  // The starting value is the blocking one, so a missing or unknown answer never lets the event
  // through.
  Verdict outcome = Verdict::QUARANTINE;
  std::string text;
  if (answer == SupervisedDecision::BLOCK) {
    text = "[SUPERVISED] Blocked by user: " + rule_matched;
  } else if (answer == SupervisedDecision::ALLOW_ONCE) {
    outcome = Verdict::ALLOW;
    text = "[SUPERVISED] Allowed once by user: " + rule_matched;
  } else if (answer == SupervisedDecision::ALLOW_ALWAYS) {
    // For a kind of target without a list this adds nothing, and the answer then allows just this
    // one event.
    add_to_allowlist(event);
    outcome = Verdict::ALLOW;
    text = "[SUPERVISED] Allow-always by user: " + rule_matched;
  } else {
    text = "[SUPERVISED] Unknown response, blocking: " + rule_matched;
  }
  return common::Expected<PolicyDecision>::success(record(make_decision(event, outcome, std::move(text))));
}

}  // namespace oxlan::rule_forge
