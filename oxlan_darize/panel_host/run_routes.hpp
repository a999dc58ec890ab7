#pragma once
// The operator's runs: POST /api/run/start, GET /api/run/status, POST /api/run/action.
// One run at a time; the routes may be called from several request threads at once.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "panel_host/reply.hpp"
#include "panel_host/services.hpp"

namespace oxlan::panel_host {

class RunSession;

class RunRoutes {
 public:
  explicit RunRoutes(PanelServices services);
  // Stops the active run's whole process tree, reaps it and joins its reader.
  ~RunRoutes();
  RunRoutes(const RunRoutes&) = delete;
  RunRoutes& operator=(const RunRoutes&) = delete;

  // `request` is the parsed body: a JSON object, or null for a body of "null".
  Reply start(const nlohmann::json& request);
  Reply status();
  Reply action(const nlohmann::json& request);

  // The run in the slot (the last one started), or none before the first start.
  std::shared_ptr<RunSession> active_run() const;
  // Called at each start, before the new run is made (on the request's thread): the dashboard
  // settles there what it started itself that could be taken for the run's (see run_dashboard).
  void before_start(std::function<void()> settle);
  // Empties the slot: the run's whole process tree is stopped and reaped, as at the routes' end,
  // unless a route still holds the run (then that route's end does it).
  void end_active_run();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace oxlan::panel_host
