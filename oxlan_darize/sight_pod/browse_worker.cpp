/*
 * Answers browse requests from the domain allowlist alone and records each answer. A request ends
 * as "blocked" when its host is outside a non-empty list, otherwise as "unavailable"; both paths
 * append to the same results list, which grows with each call.
 */
#include "sight_pod/browse_worker.hpp"

#include <utility>

#include "common/text.hpp"
#include "sight_pod/host_match.hpp"

namespace oxlan::sight_pod {

common::Json BrowseResult::to_dict() const {
  return common::Json{
      {"url", url},
      {"title", title},
      {"text_content", text_content},
      {"screenshot_path", screenshot_path},
      {"threat_analysis", threat_analysis},
      {"status", status},
      {"error", error},
      {"load_time_ms", load_time_ms},
  };
}

// The CPU monitor takes its grace period from policy_, so policy_ must stay declared before
// cpu_monitor_: members are initialised in declaration order.
VisualCellWorker::VisualCellWorker(const common::Clock& clock, std::optional<BrowserPolicyConfig> policy)
    : policy_(policy ? std::move(*policy) : BrowserPolicyTemplates::web_browsing()),
      cpu_monitor_(clock, policy_.cpu_grace_period_seconds, 95.0, 10),
      logger_(&common::Logger::get("oxlan.vision.worker")) {}

BrowseResult VisualCellWorker::browse(std::string_view url) {
  BrowseResult result;
  result.url = std::string(url);

  // An empty allowlist restricts nothing. A list of only empty entries is not empty: it admits
  // no host at all.
  if (!policy_.allowed_domains.empty()) {
    // A URL with no readable host gives an empty string, which matches no entry, so it is blocked.
    const std::string host = url_host(url);
    if (!host_in_domains(host, policy_.allowed_domains)) {
      result.status = "blocked";
      result.error = "Domain not in allowlist: " + host;
      results_.push_back(result);
      return result;
    }
  }

  OXLAN_LOG(*logger_, kInfo,
            "Browser automation not available; no page fetched for: " + common::text::escape_control(url));
  result.status = "unavailable";
  result.error = "Browser automation not implemented; no page was fetched";
  results_.push_back(result);
  return result;
}

}  // namespace oxlan::sight_pod
