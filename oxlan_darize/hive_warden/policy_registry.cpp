/*
 * Builds the table from task type to policy and answers lookups in it. rule_forge_templates() puts
 * the policy library's factories behind the PolicyTemplateSet interface, fill() asks such a set
 * for each candidate name, and policy_registry() keeps one filled table for the process. Entries
 * are added only inside fill(); afterwards the table is just read.
 */
#include "hive_warden/policy_registry.hpp"

#include <exception>

#include "hive_warden/encoded_texts.hpp"
#include "rule_forge/templates.hpp"

namespace oxlan::hive_warden {

namespace {

class RuleForgeTemplates final : public PolicyTemplateSet {
 public:
  bool offers(std::string_view name) const override {
    const auto& names = rule_forge::PolicyTemplates::names();
    for (const auto& offered : names) {
      if (offered == name) return true;
    }
    return false;
  }
  common::Expected<rule_forge::Policy> make(std::string_view name) const override {
    std::optional<rule_forge::Policy> policy = rule_forge::PolicyTemplates::by_name(name);
    // An unknown name becomes an error here, so a caller may skip offers() without risking an
    // empty policy.
    if (!policy) return common::Error{"no policy template named " + std::string(name)};
    return std::move(*policy);
  }
};

}  // namespace

std::shared_ptr<const PolicyTemplateSet> rule_forge_templates() {
  static const std::shared_ptr<const PolicyTemplateSet> templates = std::make_shared<RuleForgeTemplates>();
  return templates;
}

PolicyRegistry PolicyRegistry::fill(const PolicyTemplateSet* templates) {
  PolicyRegistry registry;
  if (templates == nullptr) return registry;
  const WardenTexts& t = texts();
  std::vector<std::string> candidates = {t.web_scrape, t.file_analysis, t.code_execution, t.api_interaction};
  // The browser types are checked before they become candidates, the four above only in the loop
  // below; either way an unoffered name is left out.
  for (const std::string* browser :
       {&t.browser_web_browsing, &t.browser_screenshot_only, &t.browser_form_interaction}) {
    if (templates->offers(*browser)) candidates.push_back(*browser);
  }
  for (const std::string& task_type : candidates) {
    // One template that cannot be made costs only its own task type.
    try {
      if (!templates->offers(task_type)) continue;
      common::Expected<rule_forge::Policy> policy = templates->make(task_type);
      if (!policy) continue;
      registry.entries_.emplace_back(task_type, std::make_shared<rule_forge::Policy>(std::move(*policy)));
    } catch (const std::exception&) {
      // An exception is treated like a returned error: the loop goes on, and entries already
      // registered stay.
      continue;
    }
  }
  return registry;
}

// The comparison is exact, letter case included. The result shares ownership and is not const, so
// a change made through it shows in every later lookup.
std::shared_ptr<rule_forge::Policy> PolicyRegistry::find(std::string_view task_type) const {
  for (const auto& [name, policy] : entries_) {
    if (name == task_type) return policy;
  }
  return nullptr;
}

std::vector<common::Json> PolicyRegistry::summaries() const {
  std::vector<common::Json> list;
  list.reserve(entries_.size());
  for (const auto& [name, policy] : entries_) {
    common::Json summary = common::Json::object();
    summary["name"] = name;
    summary["hash"] = policy->get_policy_hash();
    summary["rules"] = policy->rules.size();
    list.push_back(std::move(summary));
  }
  return list;
}

const std::shared_ptr<const PolicyRegistry>& policy_registry() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const std::shared_ptr<const PolicyRegistry> registry =
      std::make_shared<const PolicyRegistry>(PolicyRegistry::fill(rule_forge_templates().get()));
  return registry;
}

}  // namespace oxlan::hive_warden
