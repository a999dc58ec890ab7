#pragma once
// Names the kind of task a command performs, from its words alone.

#include <string>
#include <vector>

namespace oxlan::hive_warden {

// One of "browser_web_browsing", "browser_screenshot_only", "api_interaction", "web_scrape",
// "file_analysis", "code_execution": the words joined by blanks and lower-cased, then the first
// group of keywords found anywhere in that text decides (browsing, screenshot, network,
// scraping), else a document extension at its very end, else code execution.
std::string detect_task_type(const std::vector<std::string>& command);

}  // namespace oxlan::hive_warden
