#pragma once
// The browser cell's front for browse requests: checks a URL's host against the policy's
// domain allowlist and answers the outcome. It fetches no page.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "sight_pod/cpu_monitor.hpp"
#include "sight_pod/page_analyzer.hpp"
#include "sight_pod/policy_presets.hpp"

namespace oxlan::sight_pod {

// Fields in the order of the dictionary form; any field may be given by name or position.
struct BrowseResult {
  std::string url;
  std::string title;
  std::string text_content;
  std::string screenshot_path;
  common::Json threat_analysis = common::Json::object();
  std::string status = "pending";  // then "blocked" or "unavailable"
  std::string error;
  double load_time_ms = 0.0;

  // The eight fields under their own names, in field order.
  common::Json to_dict() const;
};

class VisualCellWorker {
 public:
  // Without a policy the worker takes the web-browsing preset, whose empty allowlist admits
  // every URL. The clock (for the CPU monitor) must outlive the worker.
  explicit VisualCellWorker(const common::Clock& clock, std::optional<BrowserPolicyConfig> policy = std::nullopt);

  // A host outside a non-empty allowlist is "blocked"; anything else is "unavailable", since no
  // page is fetched. Every answer is also kept in results().
  BrowseResult browse(std::string_view url);

  const BrowserPolicyConfig& policy() const { return policy_; }
  BrowserPolicyConfig& policy() { return policy_; }
  const ScreenshotThreatAnalyzer& analyzer() const { return analyzer_; }
  const CPUGracePeriodMonitor& cpu_monitor() const { return cpu_monitor_; }
  const std::vector<BrowseResult>& results() const { return results_; }

 private:
  BrowserPolicyConfig policy_;
  ScreenshotThreatAnalyzer analyzer_;
  CPUGracePeriodMonitor cpu_monitor_;
  const common::Logger* logger_;
  std::vector<BrowseResult> results_;
};

}  // namespace oxlan::sight_pod
