#pragma once
// Small builders shared by the rule_forge suites.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "rule_forge/evaluator.hpp"
#include "rule_forge/model.hpp"

namespace oxlan::rule_forge::testing {

inline SyscallEvent make_event(SyscallCategory category, std::string target, double timestamp = 1700000000.0,
                               std::map<std::string, double> details = {}) {
  SyscallEvent event;
  event.timestamp = timestamp;
  event.category = category;
  event.target = std::move(target);
  event.pid = 1234;
  event.details = std::move(details);
  return event;
}

// What a decision says, for comparing against a table row.
struct Outcome {
  Verdict verdict;
  std::string rule;
  bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << to_string(outcome.verdict) << " / " << outcome.rule;
}

inline Outcome outcome_of(const common::Expected<PolicyDecision>& decision) {
  if (!decision) return {Verdict::DENY, "ERROR: " + decision.error()};
  return {decision->verdict, decision->rule_matched.value_or("<none>")};
}

// Lets INFO records of "oxlan.policy" through while it lives.
class PolicyInfoLogs {
 public:
  PolicyInfoLogs() : previous_(common::Logger::get("oxlan.policy").level()) {
    common::Logger::get("oxlan.policy").set_level(common::LogLevel::kInfo);
  }
  ~PolicyInfoLogs() { common::Logger::get("oxlan.policy").set_level(previous_); }
  PolicyInfoLogs(const PolicyInfoLogs&) = delete;
  PolicyInfoLogs& operator=(const PolicyInfoLogs&) = delete;

 private:
  common::LogLevel previous_;
};

// A handler for tests that must never be asked.
inline std::optional<SupervisedDecision> never_asked(const SupervisedPrompt& prompt) {
  ADD_FAILURE() << "unexpected prompt for " << prompt.event.target;
  return SupervisedDecision::BLOCK;
}

}  // namespace oxlan::rule_forge::testing
