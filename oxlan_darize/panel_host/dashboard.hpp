#pragma once
// The dashboard's request handling: the Host and session-token checks, the routing of every
// GET, POST and DELETE request, and the feedback route. Requests come from several threads at
// once; each group of routes guards what it keeps.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "panel_host/http_server.hpp"
#include "panel_host/policy_routes.hpp"
#include "panel_host/run_routes.hpp"
#include "panel_host/scan_routes.hpp"
#include "panel_host/services.hpp"
#include "panel_host/settings_routes.hpp"
#include "panel_host/status_cache.hpp"
#include "panel_host/status_report.hpp"

namespace oxlan::notifications {
class BotApi;
}

namespace oxlan::panel_host {

// What the dashboard needs besides the shared services: the Bot API of the chat discovery and
// the process monitor of the status report.
struct DashboardParts {
  std::shared_ptr<notifications::BotApi> bot_api;
  MonitorSource monitor;
  // How long one chat discovery press may take.
  std::chrono::seconds discover_budget{kDiscoverSeconds};
};

// A fresh session token: 32 random bytes as unpadded base64url (43 characters).
std::string make_session_token();

// The path where a one-time opener code is exchanged for the session token.
inline constexpr std::string_view kSessionPath = "/api/session";

class Dashboard : public HttpRoutes {
 public:
  Dashboard(PanelServices services, DashboardParts parts);

  // Only requests carrying this token reach the API; empty: none does.
  void set_session_token(std::string token) { session_token_ = std::move(token); }
  const std::string& session_token() const { return session_token_; }
  // Called (on the request's thread) each time a request passes the token check, and when the
  // opener code is exchanged.
  void on_token_accepted(std::function<void()> seen) { token_seen_ = std::move(seen); }
  // A one-time code for the browser the dashboard opens: a POST to kSessionPath carrying it in
  // "X-Session-Code" is answered the token, so that the token never stands in an address that
  // browser records (its history and sessions are files any program of the user can read). The
  // first exchange spends it; after `valid_until` (the clock's monotonic time) it is refused.
  void set_opener_code(std::string code, double valid_until);

  // Bodies are gathered only for POST requests that pass the Host and token checks, up to the
  // bound of their route.
  std::uint64_t body_allowance(const RequestHead& head) const override;
  // Answers one request (or leaves it unanswered when a GET or DELETE route fails).
  void handle(HttpExchange& exchange) override;
  // Has the status report made now, so that the page's first request need not wait for it.
  void prepare_status() { status_.refresh(); }
  // Called at each run start, before the run is made (RunRoutes::before_start).
  void before_run_start(std::function<void()> settle) { runs_.before_start(std::move(settle)); }
  // Stops the active run's processes now rather than at the dashboard's end.
  void end_active_run() { runs_.end_active_run(); }

 private:
  void do_get(HttpExchange& exchange);
  void do_post(HttpExchange& exchange);
  void do_delete(HttpExchange& exchange);
  void route_post(HttpExchange& exchange, const std::string& path);
  bool check_token(HttpExchange& exchange);
  void exchange_opener_code(HttpExchange& exchange);
  Reply save_feedback(const common::Json& body);

  PanelServices services_;
  DashboardParts parts_;
  std::string session_token_;
  std::function<void()> token_seen_;
  std::mutex opener_lock_;
  std::optional<std::string> opener_code_;
  double opener_valid_until_ = 0.0;
  ScanRoutes scans_;
  SettingsRoutes settings_;
  PolicyRoutes policies_;
  StatusCache status_;
  // Last, so that it goes first: stopping the dashboard stops the active run.
  RunRoutes runs_;
};

}  // namespace oxlan::panel_host
