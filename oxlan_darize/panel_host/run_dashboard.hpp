#pragma once
// `oxlan ui`: makes the dashboard's state, takes a loopback port, prints the banner with the
// URL that carries the session token, asks the browser to open it, and serves until
// interrupted.

#include <iosfwd>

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
};

// Returns after an interrupt has stopped the service, the active run's processes with it;
// fails when no port in the range binds (nothing is printed then).
common::Expected<void> run_dashboard(const common::Context& context, const DashboardRunOptions& options,
                                     std::ostream& out);

// The dashboard URL of one start: "http://127.0.0.1:PORT/#t=TOKEN".
std::string dashboard_url(int port, std::string_view token);

}  // namespace oxlan::panel_host
