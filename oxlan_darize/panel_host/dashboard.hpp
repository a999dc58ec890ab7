#pragma once
// The dashboard's request handling: the Host and session-token checks, the routing of every
// GET, POST and DELETE request, and the feedback route. Requests come from several threads at
// once; each group of routes guards what it keeps.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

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

class Dashboard {
 public:
  Dashboard(PanelServices services, DashboardParts parts);

  // Only requests carrying this token reach the API; empty: none does.
  void set_session_token(std::string token) { session_token_ = std::move(token); }
  const std::string& session_token() const { return session_token_; }
  // Called (on the request's thread) each time a request passes the token check.
  void on_token_accepted(std::function<void()> seen) { token_seen_ = std::move(seen); }

  // Answers one request (or leaves it unanswered when a GET or DELETE route fails).
  void handle(HttpExchange& exchange);
  // Has the status report made now, so that the page's first request need not wait for it.
  void prepare_status() { status_.refresh(); }

 private:
  void do_get(HttpExchange& exchange);
  void do_post(HttpExchange& exchange);
  void do_delete(HttpExchange& exchange);
  void route_post(HttpExchange& exchange, const std::string& path);
  bool check_token(HttpExchange& exchange);
  Reply save_feedback(const common::Json& body);

  PanelServices services_;
  DashboardParts parts_;
  std::string session_token_;
  std::function<void()> token_seen_;
  ScanRoutes scans_;
  SettingsRoutes settings_;
  PolicyRoutes policies_;
  StatusCache status_;
  // Last, so that it goes first: stopping the dashboard stops the active run.
  RunRoutes runs_;
};

}  // namespace oxlan::panel_host
