/*
 * Writes alerts out as JSON and reads actions in from it. Reading is lenient about absent keys but
 * strict about wrong types: the first bad key ends it with an error, so no partly filled action
 * gets out.
 */
#include "oddity_watch/records.hpp"

#include <utility>

namespace oxlan::oddity_watch {

Json AnomalyAlert::to_dict() const {
  Json out = Json::object();
  out["alert_type"] = alert_type;
  out["severity"] = severity;
  out["message"] = message;
  out["timestamp"] = timestamp;
  out["details"] = details;
  return out;
}

common::Expected<AnomalyAction> AnomalyAction::from_dict(const Json& action) {
  if (!action.is_object()) return common::Error{"an action must be an object"};
  AnomalyAction out;
  // Pointers to members let one loop apply the same rule to both text fields; a skipped key leaves
  // its field empty.
  for (const auto& [name, field] :
       {std::pair{"type", &AnomalyAction::type}, std::pair{"target", &AnomalyAction::target}}) {
    const auto member = action.find(name);
    if (member == action.end() || member->is_null()) continue;
    if (!member->is_string()) return common::Error{std::string("action \"") + name + "\" must be text"};
    out.*field = member->get<std::string>();
  }
  if (const auto member = action.find("timestamp"); member != action.end() && !member->is_null()) {
    if (!member->is_number()) return common::Error{"action \"timestamp\" must be a number"};
    out.timestamp = member->get<double>();
  }
  return out;
}

}  // namespace oxlan::oddity_watch
