#pragma once
// The built-in policies a monitored run can be given, by task type, and the friendly role names
// that `--policy` also accepts. Both tables are fixed for the life of the program.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rule_forge/model.hpp"

namespace oxlan::darize {

// One task type with its display name and a factory that builds a new, independent policy on
// every call (a caller may change what it got).
struct PolicyEntry {
  std::string task_type;
  std::string display_name;
  std::function<rule_forge::Policy()> factory;
};

// A role name and the task type it stands for.
struct PolicyAlias {
  std::string alias;
  std::string task_type;
};

// code_execution, web_scrape, file_analysis, api_interaction, browser_web_browsing,
// browser_screenshot_only, in this order.
const std::vector<PolicyEntry>& policy_map();
// Seven role names in table order; every one leads to a key of policy_map() and none is a key.
const std::vector<PolicyAlias>& policy_aliases();

// The entry of that task type (exact match), or nullptr.
const PolicyEntry* find_policy(std::string_view task_type);

// A task type stands for itself, an alias for its task type; any other name comes back
// unchanged (the caller refuses it). Exact, case-sensitive matching without trimming.
std::string resolve_policy_name(std::string_view name);

// The task type that the words of an agent's command suggest: the words joined by blanks and
// lower-cased, then the first keyword group found anywhere in that text as a plain substring
// (interpreters, then HTTP tools, scrapers, browsers, file tools); "code_execution" when none
// is. Never "browser_screenshot_only", which only its own name selects.
std::string detect_darize_task_type(const std::vector<std::string>& command);

}  // namespace oxlan::darize
