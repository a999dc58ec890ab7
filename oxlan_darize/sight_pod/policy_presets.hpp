#pragma once
// The browser cell's limits and permissions, and its three ready-made presets. Only the
// domain allowlist and the CPU grace period are read by the cell; the other fields are carried.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"

namespace oxlan::sight_pod {

// "Oxlan-Vedaza/2.0 (Secure Browser Agent)": the user agent a record gets unless told otherwise.
const std::string& default_user_agent();

// Fields in the order of the dictionary form; any field may be given by name or position.
struct BrowserPolicyConfig {
  std::string name;
  std::string description;
  double max_cpu_percent = 95.0;
  int max_memory_mb = 512;
  int timeout_seconds = 120;
  std::vector<std::string> allowed_domains;
  std::vector<std::string> blocked_domains;
  bool allow_downloads = false;
  bool allow_forms = false;
  bool allow_javascript = true;
  std::int64_t max_egress_bytes = 52428800;  // 50 MiB
  int max_tabs = 3;
  std::string user_agent = default_user_agent();
  double cpu_grace_period_seconds = 5.0;

  // The 14 fields under their own names, in field order.
  common::Json to_dict() const;

  bool operator==(const BrowserPolicyConfig&) const = default;
};

// The presets "browser_web_browsing", "browser_screenshot_only" and "browser_form_interaction".
// Each call answers a new record; an absent or empty domain list gives an empty allowlist.
struct BrowserPolicyTemplates {
  static BrowserPolicyConfig web_browsing(std::optional<std::vector<std::string>> allowed_domains = std::nullopt);
  static BrowserPolicyConfig screenshot_only();
  static BrowserPolicyConfig form_interaction(std::optional<std::vector<std::string>> allowed_domains = std::nullopt);
};

}  // namespace oxlan::sight_pod
