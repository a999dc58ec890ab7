/*
 * Chooses the policy for a run, either from a name the user gave or from the words of the agent's
 * command. Both roads end in a task type, which find_policy turns into a table entry whose factory
 * then builds the policy. The tables are built on first use and not changed afterwards, so the
 * references and entry pointers handed out stay valid while the program runs.
 */
#include "darize_run/policy_tables.hpp"

#include "common/text.hpp"
#include "rule_forge/templates.hpp"

namespace oxlan::darize {

using rule_forge::Policy;
using rule_forge::PolicyTemplates;

const std::vector<PolicyEntry>& policy_map() {
  // Entries hold factories rather than policies, so building the table builds no policy.
  static const std::vector<PolicyEntry> entries = {
      // Without the list the template would let "python3" alone pass its allow rule.
      {"code_execution", "Code Execution",
       [] {
         return PolicyTemplates::code_execution({"python3", "python", "node", "ruby", "perl"});
       }},
      {"web_scrape", "Web Scraping", [] { return PolicyTemplates::web_scrape(); }},
      {"file_analysis", "File Analysis", [] { return PolicyTemplates::file_analysis(); }},
      {"api_interaction", "API Interaction", [] { return PolicyTemplates::api_interaction(); }},
      {"browser_web_browsing", "Browser Browsing", [] { return PolicyTemplates::browser_web_browsing(); }},
      {"browser_screenshot_only", "Browser Screenshot", [] { return PolicyTemplates::browser_screenshot_only(); }},
  };
  return entries;
}

const std::vector<PolicyAlias>& policy_aliases() {
  static const std::vector<PolicyAlias> aliases = {
      {"email_assistant", "api_interaction"}, {"web_researcher", "web_scrape"},
      {"file_organizer", "file_analysis"},    {"social_media", "web_scrape"},
      {"code_assistant", "code_execution"},   {"customer_support", "api_interaction"},
      {"data_analyst", "file_analysis"},
  };
  return aliases;
}

const PolicyEntry* find_policy(std::string_view task_type) {
  for (const PolicyEntry& entry : policy_map()) {
    if (entry.task_type == task_type) return &entry;
  }
  return nullptr;
}

std::string resolve_policy_name(std::string_view name) {
  if (find_policy(name) != nullptr) return std::string(name);
  // Task types were tried first, so an alias could not hide one. The step is taken once:
  // "web_researcher" gives "web_scrape", and that result is not looked up as an alias again.
  for (const PolicyAlias& alias : policy_aliases()) {
    if (alias.alias == name) return alias.task_type;
  }
  return std::string(name);
}

std::string detect_darize_task_type(const std::vector<std::string>& command) {
  struct KeywordTest {
    // Views are enough here, since they point at string literals, which last as long as the static
    // table.
    std::vector<std::string_view> keywords;
    std::string_view task_type;
  };
  // In this order: "python3 scraper.py" is code, and a scraper given a URL is an API client.
  static const std::vector<KeywordTest> tests = {
      {{"python", "python3", "node", "ruby", "perl"}, "code_execution"},
      {{"curl", "wget", "http", "api"}, "api_interaction"},
      {{"scrapy", "crawl", "scrape"}, "web_scrape"},
      {{"browse", "chrome", "firefox", "playwright"}, "browser_web_browsing"},
      {{"cp", "mv", "rm", "cat", "ls", "find"}, "file_analysis"},
  };
  const std::string text = common::text::lower(common::text::join(command, " "));
  // The group order decides, not the order of the words: "firefox" followed by an http URL gives
  // "api_interaction", because that group is tried before the browsers. "npx playwright test"
  // matches nothing in the first three groups and gives "browser_web_browsing".
  for (const KeywordTest& test : tests) {
    for (const std::string_view keyword : test.keywords) {
      if (text.find(keyword) != std::string::npos) return std::string(test.task_type);
    }
  }
  // An empty command ends here too, as its joined text holds no keyword.
  return "code_execution";
}

}  // namespace oxlan::darize
