#pragma once
// `oxlan ui`: makes the dashboard's state, takes a loopback port, prints the banner with the
// URL that carries the session token, asks the browser to open it, and serves until
// interrupted.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "panel_host/http_server.hpp"

namespace oxlan::panel_host {

inline constexpr int kPortTries = 20;

struct DashboardRunOptions {
  int port = 8080;  // the first port tried; the next 19 follow
  // Readable once per interrupt (a signalfd for SIGINT and SIGTERM in the program, a pipe in
  // tests); -1: none.
  int interrupt_fd = -1;
  HttpLimits limits;
  // Called when the service has stopped but a route still runs past the stop grace (one that
  // waits on a mail server trickling its reply, say), once the active run is stopped and the
  // browser's page removed: the program ends there rather than wait. None: the routes are waited
  // for.
  std::function<void()> abandon;
};

// Returns after an interrupt has stopped the service, the active run's processes with it;
// fails when no port in the range binds (nothing is printed then), and at once, serving nothing,
// when `out` cannot take the banner.
common::Expected<void> run_dashboard(const common::Context& context, const DashboardRunOptions& options,
                                     std::ostream& out);

// The dashboard URL of one start: "http://127.0.0.1:PORT/#t=TOKEN".
std::string dashboard_url(int port, std::string_view token);
// The address the opened browser gets: "http://127.0.0.1:PORT/#c=CODE", with the one-time code
// that the page exchanges for the token.
std::string opener_url(int port, std::string_view code);

}  // namespace oxlan::panel_host
