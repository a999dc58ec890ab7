// Saved policy files as the dashboard reads them for domains (the policy list, and the domains a
// run may reach):
//   - Any file: never a crash; the run's domains begin with the list's, and each one is the text
//     of a single line.
//   - The rules a save request gives: read back, the domains are the patterns of the rules whose
//     action is ALLOW and no others, each as written up to its first quote, kept when it holds a
//     dot and no "|" and is not "*", in rule order and as often as listed.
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

std::vector<std::string> listed_domains(const common::UserPaths& paths) {
  const auto listed = panel_host::list_saved_policies(paths);
  if (!listed) std::abort();
  if (listed->empty()) return {};
  if (listed->size() != 1) std::abort();
  return (*listed)[0].at("domains").get<std::vector<std::string>>();
}

void any_file(const common::UserPaths& paths, std::string_view file) {
  const auto path = oxlan::fuzz::scratch_file("p.yaml", file);
  std::error_code ec;
  std::filesystem::rename(path, panel_host::policy_file(paths, kName), ec);
  if (ec) std::abort();
  const std::vector<std::string> listed = listed_domains(paths);
  const std::vector<std::string> run = panel_host::load_policy_domains(paths, kName);
  if (run.size() < listed.size() || !std::equal(listed.begin(), listed.end(), run.begin())) std::abort();
  for (const std::string& domain : run) {
    if (domain.find_first_of("\r\n") != std::string::npos) std::abort();
  }
}

void saved_rules(const common::UserPaths& paths, std::string_view input) {
  Json rules = Json::array();
  std::vector<std::string> expected;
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
    if (action != "ALLOW") continue;
    std::string written = panel_host::flatten_controls(parts[0]);
    written.resize(std::min(written.size(), written.find('\'')));
    if (written.find('.') != std::string::npos && written.find('|') == std::string::npos && written != "*") {
      expected.push_back(std::move(written));
    }
  }
  std::error_code ec;
  std::filesystem::remove(panel_host::policy_file(paths, kName), ec);
  if (!panel_host::save_policy_yaml(paths, Json(std::string(kName)), rules, "", 0.0)) std::abort();
  if (listed_domains(paths) != expected || panel_host::load_policy_domains(paths, kName) != expected) std::abort();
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
