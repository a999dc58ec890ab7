/*
 * Sorts a command into a task type by searching its joined, lower-cased words, with the first
 * matching group deciding.
 */
#include "hive_warden/task_type.hpp"

#include <initializer_list>
#include <string_view>

#include "common/text.hpp"
#include "hive_warden/encoded_texts.hpp"

namespace oxlan::hive_warden {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> keywords) {
  for (const std::string_view keyword : keywords) {
    if (text.find(keyword) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string detect_task_type(const std::vector<std::string>& command) {
  const WardenTexts& t = texts();
  const std::string text = common::text::lower(common::text::join(command, " "));
  // Order matters: "firefox --screenshot" is browsing, not a screenshot. Keywords also match
  // inside longer words, so "capital" counts as "api".
  if (contains_any(text, {"browse", "chrome", "firefox", t.playwright, t.selenium, t.puppeteer})) {
    return t.browser_web_browsing;
  }
  if (contains_any(text, {t.screenshot, "capture", "snap"})) return t.browser_screenshot_only;
  if (contains_any(text, {"curl", "wget", "http", "api", "request", "fetch"})) return t.api_interaction;
  if (contains_any(text, {"scrape", "crawl", "spider"})) return t.web_scrape;
  for (const std::string_view extension : {".pdf", ".doc", ".csv", ".json", ".xml", ".txt"}) {
    // Only the end of the whole command counts: "python read.py data.csv" is file analysis, but
    // "python read.py data.csv --head" falls through to code execution, as does an empty command.
    if (common::text::ends_with(text, extension)) return t.file_analysis;
  }
  return t.code_execution;
}

}  // namespace oxlan::hive_warden
