#pragma once
// The six built-in policies, one per task type. Every call builds a new policy that shares
// nothing with any other; the rule lists, texts and numbers are part of each policy's
// fingerprint, so they never change silently.

#include <string>
#include <vector>

#include "rule_forge/model.hpp"

namespace oxlan::rule_forge {

class PolicyTemplates {
 public:
  // An absent list and an empty one are the same everywhere below. Caller-given texts go
  // into the rule patterns as literal text.
  static Policy web_scrape(const std::vector<std::string>& allowed_domains = {});
  static Policy file_analysis(const std::vector<std::string>& allowed_extensions = {});
  static Policy code_execution(const std::vector<std::string>& allowed_commands = {});
  static Policy api_interaction(const std::vector<std::string>& allowed_endpoints = {});
  static Policy browser_web_browsing(const std::vector<std::string>& allowed_domains = {}, int timeout_seconds = 120);
  static Policy browser_screenshot_only(const std::vector<std::string>& allowed_domains = {}, int timeout_seconds = 60);

  // The task-type names of the six templates, in listing order.
  static const std::vector<std::string>& names();
  // The template of that task type built without arguments; std::nullopt for another name.
  static std::optional<Policy> by_name(std::string_view task_type);
};

// Each entry escaped as literal text and joined with "|" in the given order.
std::string literal_alternation(const std::vector<std::string>& entries);

}  // namespace oxlan::rule_forge
