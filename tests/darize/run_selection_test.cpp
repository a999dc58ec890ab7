/*
 * Checks that detect_darize_task_type sorts a command line into the expected task type, using one
 * table of commands run through a single loop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "darize_run/policy_tables.hpp"

namespace oxlan::darize {
namespace {

TEST(TaskTypeDetectionTest, FirstKeywordGroupFoundAnywhereInTheLowerCasedCommand) {
  struct Case {
    std::vector<std::string> command;
    std::string task_type;
  };
  // Rows pin the order of the groups as well as their words: adding a URL argument moves the same
  // scrapy crawl from web_scrape to api_interaction, so that group must win when both match. An
  // empty command falls back to code_execution.
  const std::vector<Case> cases = {
      {{"python3", "scraper.py"}, "code_execution"},  // interpreters are tested first
      {{"scrapy", "crawl", "quotes"}, "web_scrape"},
      {{"scrapy", "crawl", "quotes", "-a", "url=https://example.org"}, "api_interaction"},
      {{"NODE", "server.js"}, "code_execution"},
      {{"npx", "playwright", "test"}, "browser_web_browsing"},
      {{"./tools/run.sh"}, "file_analysis"},  // "ls" inside "tools"
      {{"./rapid_sync"}, "api_interaction"},  // "api" inside "rapid"
      {{"bash", "agent.sh"}, "code_execution"},
      {{}, "code_execution"},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, so the printed command is what
    // identifies the failing row.
    EXPECT_EQ(detect_darize_task_type(c.command), c.task_type) << ::testing::PrintToString(c.command);
  }
}

}  // namespace
}  // namespace oxlan::darize
