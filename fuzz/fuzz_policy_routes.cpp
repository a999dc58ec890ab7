// Requests to the dashboard's policy and run routes, one after the other over the same saved
// policies folder (emptied for each input):
//   - A request is answered 200, or 400 when it is wrong in itself, or 404 when it names a policy
//     that is not there: never 500, and a request answered 400 or 404 changes no saved file.
//   - A save gives back what it was given: the details of the saved name show each rule's
//     pattern and text whole (on one line), and a run of that name finds its policy.
//   - A name finds only the policy of its own: details answer under the name asked for, and a
//     delete removes that policy alone, after which neither the details nor a run find it.
//   - A run is refused (404) exactly when it names a policy that is not there; no process starts.
// Input: requests separated by a NUL byte, each a kind byte (its value modulo 5: save, generate,
// details, delete, run start) then its body: the JSON request for save, generate and run start,
// the name as it stands in the path for details and delete.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/context.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "fuzz_world.hpp"
#include "gate_probe/scanner.hpp"
#include "notifications/manager.hpp"
#include "panel_host/policy_routes.hpp"
#include "panel_host/reply.hpp"
#include "panel_host/request_frame.hpp"
#include "panel_host/run_routes.hpp"
#include "panel_host/saved_policies.hpp"
#include "panel_host/services.hpp"

namespace {

namespace common = oxlan::common;
namespace panel_host = oxlan::panel_host;
namespace fs = std::filesystem;
using nlohmann::json;

// Starts nothing: a run that gets this far ends in "error".
class RefusingLauncher final : public oxlan::fuzz::NoLauncher {
 public:
  common::Expected<common::Subprocess> start(const std::vector<std::string>&, const common::ProcessOptions&) override {
    return common::Error{"no processes here"};
  }
};

struct World {
  RefusingLauncher launcher;
  oxlan::fuzz::ScratchOutside outside{launcher};
  common::Context& context = outside.context;
  oxlan::gate_probe::InputScanner scanner = oxlan::gate_probe::InputScanner::without_memory(outside.clock);
  oxlan::notifications::NotificationManager alerts{
      oxlan::notifications::NotificationConfig{}, oxlan::notifications::TelegramConfig{}, {}, outside.clock};
  panel_host::PolicyRoutes policies{panel_host::PanelServices{context, scanner, alerts}};
  panel_host::RunRoutes runs{panel_host::PanelServices{context, scanner, alerts}};
};

// Every saved file by name, with its text.
std::map<std::string, std::string> saved_files(const common::UserPaths& paths) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::directory_iterator entry(paths.policies(), ec), end; !ec && entry != end; entry.increment(ec)) {
    files[entry->path().filename().string()] = oxlan::fuzz::slurp(entry->path());
  }
  return files;
}

bool policy_there(const common::UserPaths& paths, std::string_view name) {
  const auto loaded = panel_host::load_policy_hosts(paths, name);
  if (!loaded) std::abort();  // every file here was written by a save
  return loaded->has_value();
}

void check_status(const panel_host::Reply& reply, std::initializer_list<int> allowed) {
  for (const int status : allowed) {
    if (reply.status == status) return;
  }
  std::abort();
}

// The text a JSON value is saved as: its own text, anything else in its JSON form.
std::string as_saved(const json& value) {
  return panel_host::flatten_controls(value.is_string() ? value.get<std::string>()
                                                        : common::dumps(common::Json(value)));
}

void save(World& world, const json& request) {
  const auto before = saved_files(world.context.paths);
  const panel_host::Reply reply = world.policies.save(request);
  check_status(reply, {200, 400});
  if (reply.status != 200) {
    if (saved_files(world.context.paths) != before) std::abort();
    return;
  }
  const std::string name(common::text::strip(panel_host::flatten_controls(request.at("name").get<std::string>())));
  const auto read = panel_host::get_policy_details(world.context.paths, name);
  if (!read || !*read || (**read).at("name") != name) std::abort();
  const json rules = request.value("rules", json::array());
  const common::Json& shown = (**read).at("rules");
  if (shown.size() != rules.size()) std::abort();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::string pattern = rules[i].contains("pattern") ? as_saved(rules[i]["pattern"]) : "*";
    const std::string text = rules[i].contains("text") ? as_saved(rules[i]["text"]) : "";
    if (shown[i].at("pattern") != pattern || shown[i].at("text") != text) std::abort();
  }
  if (!policy_there(world.context.paths, name)) std::abort();
}

void details(World& world, std::string_view in_path) {
  const std::string name = panel_host::percent_decode(in_path);
  const panel_host::Reply reply =
      world.policies.details(std::string(panel_host::kPolicyPrefix) + std::string(in_path) + "/details");
  check_status(reply, {200, 404});
  if ((reply.status == 200) != policy_there(world.context.paths, name)) std::abort();
  if (reply.status == 200 && reply.body.at("name") != name) std::abort();
}

void remove(World& world, std::string_view in_path) {
  const std::string name = panel_host::percent_decode(in_path);
  auto before = saved_files(world.context.paths);
  const bool there = policy_there(world.context.paths, name);
  const panel_host::Reply reply = world.policies.remove(std::string(panel_host::kPolicyPrefix) + std::string(in_path));
  check_status(reply, {200, 404});
  if ((reply.status == 200) != there) std::abort();
  if (there) {
    // That one file went, and only it.
    if (reply.body.at("deleted") != name) std::abort();
    before.erase(panel_host::policy_file(world.context.paths, name).filename().string());
    if (policy_there(world.context.paths, name)) std::abort();
  }
  if (saved_files(world.context.paths) != before) std::abort();
}

void start(World& world, const json& request) {
  const auto before = saved_files(world.context.paths);
  std::optional<std::string> policy;
  if (request.is_object() && request.contains("policy") && request["policy"].is_string()) {
    const std::string trimmed(common::text::strip(request["policy"].get<std::string>()));
    if (!trimmed.empty()) policy = trimmed;
  }
  const bool missing = policy && !policy_there(world.context.paths, *policy);
  const panel_host::Reply reply = world.runs.start(request);
  check_status(reply, {200, 400, 404});
  if (reply.status == 404 && (!missing || reply.body.at("error") != "Policy not found: " + *policy)) std::abort();
  if (reply.status == 200 && missing) std::abort();
  if (saved_files(world.context.paths) != before) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (oxlan::fuzz::quiet_logs(), true);
  (void)quiet;
  static World world;
  std::error_code ec;
  fs::remove_all(world.context.paths.policies(), ec);
  for (const std::string& request : common::text::split(oxlan::fuzz::as_text(data, size), std::string_view("\0", 1))) {
    if (request.empty()) continue;
    const std::string_view body = std::string_view(request).substr(1);
    const int kind = static_cast<unsigned char>(request[0]) % 5;
    if (kind == 2) {
      details(world, body);
      continue;
    }
    if (kind == 3) {
      remove(world, body);
      continue;
    }
    // A body that is no JSON is the service's to refuse before any route runs.
    const common::Expected<common::Json> parsed = common::parse_json(body);
    if (!parsed) continue;
    const json value(*parsed);
    if (kind == 0) {
      save(world, value);
    } else if (kind == 1) {
      check_status(world.policies.generate(value), {200, 400});
    } else {
      start(world, value);
    }
  }
  return 0;
}
