/*
 * Answers the policy authoring requests: each method checks the shape of what it was sent, hands
 * the work to the policy builder or the saved-policy functions, and wraps the outcome in a Reply.
 * Refused input becomes 400, a path or policy that is not found 404, and a failure to read or
 * write the store 500. Saving and deleting hold one mutex for the whole file operation, while
 * listing and reading details do not take it.
 */
#include "panel_host/policy_routes.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "panel_host/policy_generator.hpp"
#include "panel_host/request_frame.hpp"
#include "panel_host/saved_policies.hpp"

namespace oxlan::panel_host {

namespace {

// A member that must be text when present.
std::optional<Reply> require_text(const nlohmann::json& request, const char* key) {
  // An absent member passes, so callers supply their own default; an explicit null is present but
  // not text, and is refused.
  const auto found = request.find(key);
  if (found == request.end() || found->is_string()) return std::nullopt;
  return error_reply(400, std::string("'") + key + "' must be text, not " + found->type_name());
}

}  // namespace

PolicyRoutes::PolicyRoutes(PanelServices services) : services_(services) {}

Reply PolicyRoutes::generate(const nlohmann::json& request) {
  if (!request.is_object()) return not_an_object_reply(request);
  if (auto refusal = require_text(request, "description")) return *refusal;
  // value() throws when the member has another type, so require_text has to come first.
  const std::string description = request.value("description", std::string());
  const std::string_view trimmed = common::text::strip(description);
  if (trimmed.empty()) return error_reply(400, "Missing description");
  return json_reply(parse_policy_description(trimmed));
}

Reply PolicyRoutes::save(const nlohmann::json& request) {
  if (!request.is_object()) return not_an_object_reply(request);
  if (auto refusal = require_text(request, "name")) return *refusal;
  const common::Json name(request.value("name", std::string()));
  // The flattened and stripped copy serves only this test; the name goes to save_policy_yaml as it
  // was sent.
  if (common::text::strip(flatten_controls(name.get_ref<const std::string&>())).empty()) {
    return error_reply(400, "Missing name");
  }
  // The request is const, where operator[] on a missing key is undefined, hence contains() first.
  // Rules and description are passed on whatever their JSON type.
  const common::Json rules = request.contains("rules") ? common::Json(request["rules"]) : common::Json::array();
  const common::Json description =
      request.contains("description") ? common::Json(request["description"]) : common::Json(std::string());
  // Taken after the checks, so a refused request never waits for another one's write.
  const std::lock_guard writing(writing_);
  const auto saved = save_policy_yaml(services_.context.paths, name, rules, description, services_.context.clock.now());
  if (!saved) return error_reply(saved.error_code() == PolicySaveError::kStorage ? 500 : 400, saved.error());
  nlohmann::ordered_json body;
  body["saved"] = saved->string();
  return json_reply(std::move(body));
}

Reply PolicyRoutes::list() {
  auto policies = list_saved_policies(services_.context.paths);
  if (!policies) return error_reply(500, policies.error());
  nlohmann::ordered_json body;
  body["policies"] = std::move(*policies);
  return json_reply(std::move(body));
}

Reply PolicyRoutes::details(std::string_view path) {
  if (!path.starts_with(kPolicyPrefix) || !path.ends_with(kDetailsSuffix)) return error_reply(404, "Not found");
  // Prefix and suffix may share a slash: "/api/policy/details" has 19 characters, so end is 11,
  // less than the prefix's 12. The test below then gives an empty name instead of letting the
  // subtraction wrap around.
  const std::size_t end = path.size() - kDetailsSuffix.size();
  const std::string name =
      end > kPolicyPrefix.size() ? percent_decode(path.substr(kPolicyPrefix.size(), end - kPolicyPrefix.size())) : "";
  auto details = get_policy_details(services_.context.paths, name);
  if (!details) return error_reply(500, details.error());
  // Two layers: the outer result tells whether the lookup worked, the inner one whether the policy
  // exists.
  if (!*details) return error_reply(404, "Policy not found: " + name);
  return json_reply(std::move(**details));
}

Reply PolicyRoutes::remove(std::string_view path) {
  if (!path.starts_with(kPolicyPrefix)) return error_reply(404, "Not found");
  // Everything after the prefix is the name, a trailing "/details" included.
  const std::string name = percent_decode(path.substr(kPolicyPrefix.size()));
  const std::lock_guard writing(writing_);
  const auto deleted = delete_saved_policy(services_.context.paths, name);
  if (!deleted) return error_reply(500, deleted.error());
  if (!*deleted) return error_reply(404, "Policy not found: " + name);
  nlohmann::ordered_json body;
  body["deleted"] = name;
  return json_reply(std::move(body));
}

}  // namespace oxlan::panel_host
