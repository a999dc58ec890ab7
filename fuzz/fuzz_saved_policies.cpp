// Saved policy files as the dashboard reads them for what they say of hosts (the policy list,
// and the rules a run judges hosts by):
//   - Any file: never a crash; the list's domains are the patterns of the run's rules that
//     allow, and each pattern is the text of a single line.
//   - The rules a save request gives: read back, the run's rules are those of a network category
//     or of none of their own whose pattern names hosts, each as written up to its first quote,
//     with whether its action is ALLOW, in rule order and as often as listed.
// Input: the first byte picks the form. Even: the rest is the file. Odd: the rest holds rules
// separated by NUL bytes, each an action byte (its value modulo 5: ALLOW, DENY, KILL, "allow",
// none) then its pattern, then its text and its category after line feeds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/context.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "panel_host/saved_policies.hpp"

namespace {

namespace common = oxlan::common;
namespace panel_host = oxlan::panel_host;
using common::Json;

constexpr std::string_view kName = "p";
// The last one stands for a rule without an action.
constexpr std::string_view kActions[] = {"ALLOW", "DENY", "KILL", "allow", ""};

Json listed_summary(const common::UserPaths& paths) {
  const auto listed = panel_host::list_saved_policies(paths);
  if (!listed) std::abort();
  if (listed->empty()) return Json::object();
  if (listed->size() != 1) std::abort();
  return (*listed)[0];
}

// The summary says what the run reads: the patterns that allow.
void check_summary(const Json& summary, const std::vector<panel_host::DomainRule>& rules) {
  if (summary.empty()) {
    if (!rules.empty()) std::abort();
    return;
  }
  Json domains = Json::array();
  for (const panel_host::DomainRule& rule : rules) {
    if (!panel_host::names_hosts(rule.pattern)) std::abort();
    if (rule.allows) domains.push_back(rule.pattern);
  }
  if (summary.at("domains") != domains) std::abort();
}

// The categories whose rules name hosts, as the category reads back from the file.
bool host_category(std::string_view written) {
  const std::string category = common::text::ascii_lower(
      common::text::strip_chars(common::text::strip(panel_host::flatten_controls(written)), "'\""));
  return category.empty() || category == "general" || category == "net_connect" || category == "net_dns";
}

void any_file(const common::UserPaths& paths, std::string_view file) {
  const auto path = oxlan::fuzz::scratch_file("p.yaml", file);
  std::error_code ec;
  std::filesystem::rename(path, panel_host::policy_file(paths, kName), ec);
  if (ec) std::abort();
  const panel_host::PolicyHosts hosts = panel_host::load_policy_hosts(paths, kName);
  check_summary(listed_summary(paths), hosts.rules);
  for (const panel_host::DomainRule& rule : hosts.rules) {
    if (rule.pattern.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  for (const std::string& entry : hosts.allowed_always) {
    if (entry.empty() || entry.find_first_of("\r\n") != std::string::npos) std::abort();
  }
}

void saved_rules(const common::UserPaths& paths, std::string_view input) {
  Json rules = Json::array();
  std::vector<panel_host::DomainRule> expected;
  for (const std::string& field : common::text::split(input, std::string_view("\0", 1))) {
    if (field.empty()) continue;
    const std::string_view action = kActions[static_cast<unsigned char>(field[0]) % 5];
    const std::vector<std::string> parts = common::text::split(std::string_view(field).substr(1), "\n");
    Json rule = Json::object();
    if (!action.empty()) rule["action"] = std::string(action);
    rule["pattern"] = parts[0];
    if (parts.size() > 1) rule["text"] = parts[1];
    if (parts.size() > 2) rule["category"] = parts[2];
    rules.push_back(std::move(rule));
    std::string written = panel_host::flatten_controls(parts[0]);
    written.resize(std::min(written.size(), written.find('\'')));
    const bool named_category = parts.size() <= 2 || host_category(parts[2]);
    if (named_category && panel_host::names_hosts(written)) {
      expected.push_back(panel_host::DomainRule{std::move(written), action == "ALLOW"});
    }
  }
  std::error_code ec;
  std::filesystem::remove(panel_host::policy_file(paths, kName), ec);
  if (!panel_host::save_policy_yaml(paths, Json(std::string(kName)), rules, "", 0.0)) std::abort();
  const panel_host::PolicyHosts hosts = panel_host::load_policy_hosts(paths, kName);
  if (hosts.rules != expected || !hosts.allowed_always.empty()) std::abort();
  check_summary(listed_summary(paths), expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (oxlan::fuzz::quiet_logs(), true);
  (void)quiet;
  static const common::UserPaths paths = [] {
    common::UserPaths made(oxlan::fuzz::scratch_dir() / "home");
    std::filesystem::create_directories(made.policies());
    return made;
  }();
  if (size == 0) return 0;
  const std::string_view rest = oxlan::fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    any_file(paths, rest);
  } else {
    saved_rules(paths, rest);
  }
  return 0;
}
