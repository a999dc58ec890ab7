// Saved policy files as the dashboard reads them for what they say of hosts (the policy list,
// and the rules a run judges hosts by):
//   - Any file: never a crash; the list's domains are the patterns of the run's rules that
//     allow, and each pattern is the text of a single line.
//   - The rules a save request gives: read back, the run's rules are those of a network category
//     or of none of their own whose pattern names hosts, each pattern whole whatever quotes it
//     holds, with whether its action is ALLOW, in rule order and as often as listed; the details
//     give back every value of every rule whole (on one line, the action and the category
//     without blanks around them), and the description. An allow-always entry of the first
//     rule's pattern reads back whole too (one with a control character is refused), and leaves
//     the rules as they were.
// Input: the first byte picks the form. Even: the rest is the file. Odd: the rest holds rules
// separated by NUL bytes, each an action byte (its value modulo 5: ALLOW, DENY, KILL, "allow",
// none) then its pattern, then its text, its category and the policy's description after line
// feeds (the first rule that gives one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/clock.hpp"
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

// The hosts part a run of the policy kName takes: none when the file belongs to another name.
std::optional<panel_host::PolicyHosts> run_hosts(const common::UserPaths& paths) {
  auto loaded = panel_host::load_policy_hosts(paths, kName);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

void any_file(const common::UserPaths& paths, std::string_view file) {
  const auto path = oxlan::fuzz::scratch_file("p.yaml", file);
  std::error_code ec;
  std::filesystem::rename(path, panel_host::policy_file(paths, kName), ec);
  if (ec) std::abort();
  const Json summary = listed_summary(paths);
  const std::optional<panel_host::PolicyHosts> loaded = run_hosts(paths);
  // A run finds the file only when it belongs to the name, and then as the list shows it.
  if (loaded.has_value() != (!summary.empty() && summary.at("name") == kName)) std::abort();
  if (!loaded) return;
  const panel_host::PolicyHosts& hosts = *loaded;
  check_summary(summary, hosts.rules);
  for (const panel_host::DomainRule& rule : hosts.rules) {
    if (rule.pattern.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  for (const std::string& entry : hosts.allowed_always) {
    if (entry.empty() || entry.find_first_of("\r\n") != std::string::npos) std::abort();
  }
}

void saved_rules(const common::UserPaths& paths, std::string_view input) {
  Json rules = Json::array();
  Json read_back = Json::array();
  std::vector<panel_host::DomainRule> expected;
  std::string description;
  for (const std::string& field : common::text::split(input, std::string_view("\0", 1))) {
    if (field.empty()) continue;
    const std::string_view action = kActions[static_cast<unsigned char>(field[0]) % 5];
    const std::vector<std::string> parts = common::text::split(std::string_view(field).substr(1), "\n");
    Json rule = Json::object();
    if (!action.empty()) rule["action"] = std::string(action);
    rule["pattern"] = parts[0];
    if (parts.size() > 1) rule["text"] = parts[1];
    if (parts.size() > 2) rule["category"] = parts[2];
    if (parts.size() > 3 && description.empty()) description = parts[3];
    rules.push_back(std::move(rule));
    const std::string pattern = panel_host::flatten_controls(parts[0]);
    const std::string category =
        parts.size() > 2 ? std::string(common::text::strip(panel_host::flatten_controls(parts[2]))) : "general";
    read_back.push_back(Json{{"action", action.empty() ? "DENY" : std::string(action)},
                             {"category", category},
                             {"pattern", pattern},
                             {"text", parts.size() > 1 ? panel_host::flatten_controls(parts[1]) : ""}});
    const bool named_category = parts.size() <= 2 || host_category(parts[2]);
    if (named_category && panel_host::names_hosts(pattern)) {
      expected.push_back(panel_host::DomainRule{pattern, action == "ALLOW"});
    }
  }
  std::error_code ec;
  std::filesystem::remove(panel_host::policy_file(paths, kName), ec);
  if (!panel_host::save_policy_yaml(paths, Json(std::string(kName)), rules, description, 0.0)) std::abort();
  const std::optional<panel_host::PolicyHosts> hosts = run_hosts(paths);
  if (!hosts || hosts->rules != expected || !hosts->allowed_always.empty()) std::abort();
  const Json summary = listed_summary(paths);
  check_summary(summary, expected);
  const std::string cut(common::text::head(panel_host::flatten_controls(description), 200));
  const auto details = panel_host::get_policy_details(paths, kName);
  if (!details || !*details || (**details).at("rules") != read_back || (**details).at("description") != cut ||
      summary.at("description") != cut || summary.at("rule_count") != read_back.size()) {
    std::abort();
  }
  // The first rule's pattern as the host a run allows always (a run names hosts in UTF-8): read
  // back whole, the rules untouched; refused when it holds a control character.
  if (rules.empty()) return;
  const std::string host = rules[0].at("pattern").get<std::string>();
  if (!common::text::is_valid_utf8(host)) return;
  static const common::ManualClock clock;
  const auto recorded = panel_host::record_allowed_always(paths, kName, host, clock);
  const bool refused = panel_host::flatten_controls(host) != host;
  if (refused ? static_cast<bool>(recorded) : !recorded || !*recorded) std::abort();
  const std::optional<panel_host::PolicyHosts> after = run_hosts(paths);
  const std::vector<std::string> always =
      refused || host.empty() ? std::vector<std::string>{} : std::vector<std::string>{host};
  if (!after || after->rules != expected || after->allowed_always != always) std::abort();
  const auto details_after = panel_host::get_policy_details(paths, kName);
  if (!details_after || !*details_after || (**details_after).at("rules") != read_back) std::abort();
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
