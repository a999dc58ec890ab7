#include "panel_host/policy_routes.hpp"

namespace oxlan::panel_host {

PolicyRoutes::PolicyRoutes(PanelServices services) : services_(services) {}

Reply PolicyRoutes::generate(const nlohmann::json&) {
  return error_reply(501, "Not available");
}
Reply PolicyRoutes::save(const nlohmann::json&) {
  return error_reply(501, "Not available");
}
Reply PolicyRoutes::list() {
  return json_reply(nlohmann::ordered_json::array());
}
Reply PolicyRoutes::details(std::string_view) {
  return error_reply(404, "Policy not found");
}
Reply PolicyRoutes::remove(std::string_view) {
  return error_reply(404, "Policy not found");
}

}  // namespace oxlan::panel_host
