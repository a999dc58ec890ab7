#pragma once
// The orchestrator's table of ready-made policies, one per task type, filled once from a set of
// policy templates and shared by every orchestrator of the process.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "rule_forge/model.hpp"

namespace oxlan::hive_warden {

// A set of policy factories known by name.
class PolicyTemplateSet {
 public:
  virtual ~PolicyTemplateSet() = default;
  // Whether the set has a factory of that name.
  virtual bool offers(std::string_view name) const = 0;
  // The factory's policy with every parameter at its default, or why it could not be made.
  virtual common::Expected<rule_forge::Policy> make(std::string_view name) const = 0;
};

// The policy library's six templates.
std::shared_ptr<const PolicyTemplateSet> rule_forge_templates();

// Task type -> policy, in the order registered. Entries are shared objects: every orchestrator
// and every task that looks a type up gets the same policy.
class PolicyRegistry {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<rule_forge::Policy>>;

  // No policies (no template set).
  PolicyRegistry() = default;
  // Registers "web_scrape", "file_analysis", "code_execution", "api_interaction", then the
  // browser types the set offers ("browser_web_browsing", "browser_screenshot_only",
  // "browser_form_interaction"); a type whose factory is missing or fails is left out silently.
  // A null set registers nothing.
  static PolicyRegistry fill(const PolicyTemplateSet* templates);

  // The policy of that task type, or nullptr.
  std::shared_ptr<rule_forge::Policy> find(std::string_view task_type) const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  // One summary per entry in order: {"name": task type, "hash": fingerprint, "rules": count};
  // the fingerprint is computed afresh on every call.
  std::vector<common::Json> summaries() const;

 private:
  std::vector<Entry> entries_;
};

// The process-wide registry, filled from rule_forge_templates() on first use.
const std::shared_ptr<const PolicyRegistry>& policy_registry();

}  // namespace oxlan::hive_warden
