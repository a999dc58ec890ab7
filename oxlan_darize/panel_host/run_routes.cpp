#include "panel_host/run_routes.hpp"

namespace oxlan::panel_host {

struct RunRoutes::State {
  explicit State(PanelServices s) : services(s) {}
  PanelServices services;
};

RunRoutes::RunRoutes(PanelServices services) : state_(std::make_unique<State>(services)) {}
RunRoutes::~RunRoutes() = default;

Reply RunRoutes::start(const nlohmann::json&) {
  return error_reply(501, "Runs are not available");
}
Reply RunRoutes::status() {
  nlohmann::ordered_json body;
  body["active"] = false;
  return json_reply(std::move(body));
}
Reply RunRoutes::action(const nlohmann::json&) {
  return error_reply(400, "No active run");
}

}  // namespace oxlan::panel_host
