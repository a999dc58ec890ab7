/*
 * Turns a plain-English description of what a bot may do into a JSON policy by pattern matching
 * alone. The text is made valid UTF-8, cut to a length and searched for domains, paths, file types
 * and restricting words; these findings then drive the rules, a one-sentence summary and a
 * confidence score. When neither a domain nor a file hint turns up, a broad fallback policy with a
 * warning takes their place. The compiled patterns are the only state shared between calls, and
 * they are const.
 */
#include "panel_host/policy_generator.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/regex.hpp"
#include "common/text.hpp"

namespace oxlan::panel_host {

using common::Json;
using common::Regex;

namespace {

// Sent as "warning" only when the text names no domain, path or file type; otherwise that field
// stays null.
constexpr std::string_view kBroadWarning =
    "This policy is very broad. The more specific you are about what your bot should do, the better Oxlan can "
    "protect you. Try mentioning specific websites, file types, or folder paths.";

// Compiled once, matched without regard to case; every search has the common match limit.
struct PatternTables {
  // The last label must be on the list: "docs.example.com" matches whole, "example.xyz" not at
  // all.
  Regex domain = Regex::must(
      R"(\b(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+(?:com|org|net|edu|gov|io|dev|co|uk|de|fr|jp|au|ca|in|us|info|biz|app|ai|me)\b)",
      Regex::kIgnoreCase);
  Regex path = Regex::must(
      R"((?:~/|/[a-zA-Z])[a-zA-Z0-9/_.-]+|(?:[A-Z]:\\)[a-zA-Z0-9\\/_.-]+|\b(?:Downloads|Documents|Desktop|Home|tmp|Pictures|Recipes|Notes|Meetings)\b)",
      Regex::kIgnoreCase);
  // Group 1 leaves the dot out, so "report.csv" and a bare ".csv" both give "csv".
  Regex extension =
      Regex::must(R"(\.\b(csv|txt|json|pdf|html|xml|log|md|yaml|yml|xlsx|docx|png|jpg|mp3|mp4)\b)", Regex::kIgnoreCase);
  // Catches types named in words, such as "CSV files", which have no dot for the pattern above.
  Regex file_type =
      Regex::must(R"(\b(csv|json|pdf|html|xml|yaml|yml|xlsx|docx|txt|text|markdown)\s+(?:file|document|output)s?\b)",
                  Regex::kIgnoreCase);
  Regex allow_verbs = Regex::must(
      R"(\b(scrape|scrapes|scraping|save|saves|saving|read|reads|reading|browse|browses|browsing|download|downloads|downloading|fetch|fetches|fetching|access|accesses|accessing|write|writes|writing|visit|visits|visiting|collect|collects|collecting|crawl|crawls|crawling|parse|parses|parsing|check|checks|checking|post|posts|posting|organize|organizes|organizing|create|creates|creating|move|moves|moving|rename|renames|renaming|find|finds|finding|search|searches|searching)\b)",
      Regex::kIgnoreCase);
  Regex deny_verbs = Regex::must(
      R"(\b(should\s+not|must\s+not|cannot|can\'t|shouldn\'t|mustn\'t|never|no\s+other|nothing\s+else|only|exclusively|restrict|block|deny|forbid|prevent)\b)",
      Regex::kIgnoreCase);
};

// The local static is initialized thread-safely, so first calls from several threads at once still
// share one set.
const PatternTables& tables() {
  static const PatternTables compiled;
  return compiled;
}

void add_distinct(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Each distinct match (or its group `group`), in the order of first appearance.
std::vector<std::string> distinct_matches(const Regex& pattern, std::string_view text, std::size_t group = 0,
                                          bool lower = false) {
  std::vector<std::string> found;
  for (const auto& match : pattern.find_all(text)) {
    std::string value(match.group(text, group));
    // Lowering comes before the duplicate test, so "CSV" and "csv" become one entry when `lower`
    // is set and stay two otherwise.
    if (lower) value = common::text::lower(value);
    add_distinct(found, std::move(value));
  }
  return found;
}

Json rule(std::string_view action, std::string text, std::string_view category, std::string pattern) {
  Json made = Json::object();
  made["action"] = action;
  made["text"] = std::move(text);
  made["category"] = category;
  made["pattern"] = std::move(pattern);
  made["enabled"] = true;
  return made;
}

Json to_list(const std::vector<std::string>& values) {
  Json list = Json::array();
  for (const auto& value : values) list.push_back(value);
  return list;
}

}  // namespace

Json parse_policy_description(std::string_view description) {
  const PatternTables& patterns = tables();
  // `text` is a view into `valid`, which must therefore stay alive and unchanged until the end of
  // the function.
  const std::string valid = common::text::is_valid_utf8(description) ? std::string(description)
                                                                     : common::text::decode_utf8_replace(description);
  const std::string_view text = common::text::head(valid, kMaxDescriptionCharacters);

  const std::vector<std::string> domains = distinct_matches(patterns.domain, text);
  const std::vector<std::string> paths = distinct_matches(patterns.path, text);
  std::vector<std::string> extensions = distinct_matches(patterns.extension, text, 1, true);
  for (const auto& match : patterns.file_type.find_all(text)) {
    std::string type = common::text::lower(match.group(text, 1));
    // "text files" and "notes.txt" must end up as the same extension, so the spoken names are
    // mapped before the duplicate test.
    if (type == "text") type = "txt";
    if (type == "markdown") type = "md";
    add_distinct(extensions, std::move(type));
  }
  // One restricting word anywhere, even a plain "only", adds the catch-all DENY rules for both
  // websites and file writes.
  const bool has_restrictions = patterns.deny_verbs.matches_anywhere(text);

  Json rules = Json::array();
  Json warning = nullptr;
  std::string suggested_name = "custom-policy";

  if (!domains.empty()) {
    // "docs.example.com" gives "docs-policy"; the domain pattern requires a dot, so find() always
    // succeeds here.
    suggested_name = domains.front().substr(0, domains.front().find('.')) + "-policy";
    for (const auto& domain : domains) rules.push_back(rule("ALLOW", "Access " + domain, "net_connect", domain));
    if (has_restrictions) rules.push_back(rule("DENY", "All other websites", "net_connect", "*"));
  }
  const bool names_files = !paths.empty() || !extensions.empty();
  std::string ext_str = "files";
  if (!extensions.empty()) {
    std::vector<std::string> dotted;
    for (const auto& extension : extensions) dotted.push_back("." + extension);
    ext_str = common::text::join(dotted, ", ");
  }
  if (names_files) {
    const std::string path_str = paths.empty() ? "specified directories" : common::text::join(paths, ", ");
    // For ~/in and ~/out the text reads "~/in, ~/out" while the pattern is "~/in|~/out".
    rules.push_back(rule("ALLOW", "Write " + ext_str + " to " + path_str, "file_write",
                         paths.empty() ? "*" : common::text::join(paths, "|")));
    if (has_restrictions) rules.push_back(rule("DENY", "All other file writes", "file_write", "*"));
  }
  // Still empty only if no domain, path or extension was found; either way the KILL rule comes
  // last.
  if (!rules.empty()) {
    rules.push_back(rule("KILL", "If violated: Freeze and alert you", "violation", "*"));
  } else {
    warning = std::string(kBroadWarning);
    const std::vector<std::string> verbs = distinct_matches(patterns.allow_verbs, text, 1, true);
    if (!verbs.empty()) {
      rules.push_back(rule("ALLOW", "General activity: " + common::text::join(verbs, ", "), "general", "*"));
    }
    // Added whether or not the text holds a restricting word, unlike the DENY rules above.
    rules.push_back(rule("DENY", "All unspecified activity (policy is broad)", "general", "*"));
    rules.push_back(rule("KILL", "If violated: Freeze and alert you", "violation", "*"));
  }

  std::vector<std::string> parts;
  if (!domains.empty()) {
    std::string shown;
    if (domains.size() <= 3) {
      shown = common::text::join(domains, " and ");
    } else {
      // Four domains read "a.com, b.com and 2 more"; this branch needs at least three entries to
      // make sense of the count.
      shown = domains[0] + ", " + domains[1] + " and " + std::to_string(domains.size() - 2) + " more";
    }
    parts.push_back("allows access to " + shown);
    if (has_restrictions) parts.emplace_back("blocks all other websites");
  }
  if (names_files) {
    std::string where = "specified directories";
    // Names at most two paths; the rule and the "paths" list still carry all of them.
    if (!paths.empty()) {
      where = paths.size() == 1 ? paths[0] : paths[0] + " and " + paths[1];
    }
    parts.push_back("allows writing " + ext_str + " to " + where);
    if (has_restrictions) parts.emplace_back("blocks all other file writes");
  }
  if (parts.empty()) parts.emplace_back("provides broad monitoring (consider being more specific)");

  // Example: one domain (15), a restricting word (25), one path (10) and an extension (15) in a
  // short text give 65.
  int confidence = 0;
  if (!domains.empty()) confidence += static_cast<int>(std::min<std::size_t>(domains.size() * 15, 30));
  if (has_restrictions) confidence += 25;
  if (!paths.empty()) confidence += static_cast<int>(std::min<std::size_t>(paths.size() * 10, 20));
  if (!extensions.empty()) confidence += 15;
  if (common::text::length(text) > 80) confidence += 10;
  // The parts above add up to at most 30 + 25 + 20 + 15 + 10 = 100, so this cap matters only once
  // a weight is raised.
  confidence = std::min(confidence, 100);

  Json result = Json::object();
  result["rules"] = std::move(rules);
  result["warning"] = std::move(warning);
  result["suggested_name"] = suggested_name;
  result["domains"] = to_list(domains);
  result["paths"] = to_list(paths);
  result["extensions"] = to_list(extensions);
  result["summary"] = "This policy " + common::text::join(parts, "; ") + ".";
  result["confidence"] = confidence;
  return result;
}

}  // namespace oxlan::panel_host
