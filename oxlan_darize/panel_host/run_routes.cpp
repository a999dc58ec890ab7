#include "panel_host/run_routes.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "panel_host/run_session.hpp"
#include "panel_host/saved_policies.hpp"

namespace oxlan::panel_host {

namespace {

// A text member of the request: `fallback` when absent, an error reply when it is no text.
struct TextField {
  std::optional<std::string> value;
  std::optional<Reply> refusal;
};

TextField text_field(const nlohmann::json& request, const char* key, std::optional<std::string> fallback) {
  const auto found = request.find(key);
  if (found == request.end()) return {std::move(fallback), std::nullopt};
  if (!found->is_string()) {
    return {std::nullopt, error_reply(400, std::string("'") + key + "' must be text, not " + found->type_name())};
  }
  return {std::string(common::text::strip(found->get_ref<const std::string&>())), std::nullopt};
}

bool confirmed(const nlohmann::json& request) {
  const auto found = request.find("confirm");
  return found != request.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

struct RunRoutes::State {
  explicit State(PanelServices s) : services(s) {}
  PanelServices services;
  // One start at a time: the replaced run ends before the next one begins.
  std::mutex start_lock;
  // Held only to read or replace the slot.
  mutable std::mutex slot_lock;
  std::shared_ptr<RunSession> active;
  // Set before the service starts; called under start_lock.
  std::function<void()> before_start;

  std::shared_ptr<RunSession> current() const {
    const std::lock_guard hold(slot_lock);
    return active;
  }
};

RunRoutes::RunRoutes(PanelServices services) : state_(std::make_unique<State>(services)) {}

// The active run's destructor kills its whole tree, reaps it and joins its reader.
RunRoutes::~RunRoutes() = default;

void RunRoutes::before_start(std::function<void()> settle) {
  const std::lock_guard starting(state_->start_lock);
  state_->before_start = std::move(settle);
}

std::shared_ptr<RunSession> RunRoutes::active_run() const {
  return state_->current();
}

void RunRoutes::end_active_run() {
  const std::lock_guard starting(state_->start_lock);
  std::shared_ptr<RunSession> ending;
  {
    const std::lock_guard hold(state_->slot_lock);
    ending.swap(state_->active);
  }
  // The last holder's release kills the tree, reaps it and joins its reader.
}

Reply RunRoutes::start(const nlohmann::json& request) {
  if (!request.is_object()) return not_an_object_reply(request);
  TextField command = text_field(request, "command", std::string());
  if (command.refusal) return *command.refusal;
  TextField policy = text_field(request, "policy", std::nullopt);
  if (policy.refusal) return *policy.refusal;
  TextField mode = text_field(request, "mode", std::string("autonomous"));
  if (mode.refusal) return *mode.refusal;
  if (command.value->empty()) return error_reply(400, "Missing command");
  if (policy.value && policy.value->empty()) policy.value.reset();

  const std::lock_guard starting(state_->start_lock);
  // The chosen policy is read before anything else is done: a name without a policy of its own
  // (a typo, another letter case, a policy deleted meanwhile) is refused, and the run in the slot
  // goes on.
  PolicyHosts policy_hosts;
  if (policy.value) {
    common::Expected<std::optional<PolicyHosts>> loaded =
        load_policy_hosts(state_->services.context.paths, *policy.value);
    if (!loaded) return error_reply(500, "Cannot read the policy " + *policy.value + ": " + loaded.error());
    if (!*loaded) return error_reply(404, "Policy not found: " + *policy.value);
    policy_hosts = std::move(**loaded);
  }
  if (const std::shared_ptr<RunSession> previous = state_->current()) {
    const std::string status = previous->status();
    if (status == "running" || status == "frozen") {
      (void)previous->kill();
      // The kill is sent; the replaced run's end (its tree gone, its child reaped) is waited for
      // here, so it is over before the next run starts, even while someone else holds it.
      (void)previous->wait_until_ended(std::chrono::seconds(5));
    }
  }
  if (state_->before_start) state_->before_start();
  // The new run is in the slot once it has started: the other routes never see it half made.
  auto fresh =
      policy.value
          ? std::make_shared<RunSession>(state_->services, std::move(*command.value), std::move(*policy.value),
                                         std::move(policy_hosts), *mode.value)
          : std::make_shared<RunSession>(state_->services, std::move(*command.value), std::nullopt, *mode.value);
  fresh->start();
  const std::string started_status = fresh->status();
  std::shared_ptr<RunSession> replaced;
  {
    const std::lock_guard hold(state_->slot_lock);
    replaced = std::exchange(state_->active, std::move(fresh));
  }
  // The replaced run goes here, outside the slot's lock (unless a request still holds it).
  replaced.reset();

  nlohmann::ordered_json body;
  body["started"] = true;
  body["status"] = started_status;
  body["docker_available"] = state_->services.context.lookup.find("docker").has_value();
  body["mode"] = *mode.value;
  return json_reply(std::move(body));
}

Reply RunRoutes::status() {
  const std::shared_ptr<RunSession> run = state_->current();
  if (!run) {
    nlohmann::ordered_json body;
    body["active"] = false;
    return json_reply(std::move(body));
  }
  nlohmann::ordered_json snapshot = run->to_dict();
  snapshot["active"] = true;
  return json_reply(std::move(snapshot));
}

Reply RunRoutes::action(const nlohmann::json& request) {
  const std::shared_ptr<RunSession> active = state_->current();
  if (!active) return error_reply(400, "No active run");
  if (!request.is_object()) return not_an_object_reply(request);
  std::string action;
  if (const auto found = request.find("action"); found != request.end()) {
    if (!found->is_string()) return error_reply(400, "Unknown action: " + common::dumps(common::Json(*found)));
    action = found->get<std::string>();
  }
  const bool known =
      action == "freeze" || action == "kill" || action == "allow" || action == "allow_always" || action == "resume";
  if (!known) return error_reply(400, "Unknown action: " + action);
  if ((action == "freeze" || action == "kill" || action == "allow_always") && !confirmed(request)) {
    return error_reply(400, "Action '" + action + "' requires explicit confirmation");
  }

  RunSession& run = *active;
  bool success = false;
  if (action == "freeze") {
    success = run.freeze();
  } else if (action == "kill") {
    success = run.kill();
  } else if (action == "resume") {
    success = run.resume();
  } else {
    // The page names the violation the operator saw; without it the newest unresolved one.
    std::optional<std::uint64_t> index;
    if (const auto found = request.find("index"); found != request.end() && !found->is_null()) {
      if (!found->is_number_unsigned() && !(found->is_number_integer() && found->get<std::int64_t>() >= 0)) {
        return error_reply(400, "Invalid violation index");
      }
      index = found->get<std::uint64_t>();
    }
    const std::optional<bool> settled = action == "allow" ? run.allow_once(index) : run.allow_always(index);
    if (!settled) return error_reply(400, "No such violation: " + std::to_string(*index));
    success = *settled;
  }
  nlohmann::ordered_json body;
  body["action"] = action;
  body["success"] = success;
  return json_reply(std::move(body));
}

}  // namespace oxlan::panel_host
