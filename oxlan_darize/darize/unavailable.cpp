// Roads that this build does not offer yet; each says so and ends with status 1.
#include <cstdlib>
#include <iostream>

#include "darize/handlers.hpp"

namespace oxlan::darize {

// Writes to stderr, leaving stdout untouched, and hands back 1 so that a handler can return the
// call's result directly as its own status.
int not_available(const std::string& subcommand) {
  std::cerr << "oxlan: '" << subcommand << "' is not available in this build\n";
  return 1;
}

int run_darize_run_command(const std::vector<std::string>&, int, const std::optional<std::string>&,
                           const std::optional<std::string>&) {
  return not_available("darize run");
}
int run_scan_command(const ParsedArgs&) { return not_available("scan"); }
int run_status_command() { return not_available("status"); }
int run_policies_command(const ParsedArgs&) { return not_available("policies"); }
int run_demo_command(const ParsedArgs&) { return not_available("demo"); }
int run_quickstart_command() { return not_available("quickstart"); }
int run_setup_telegram() { return not_available("setup"); }
int create_desktop_shortcut() { return not_available("setup"); }
DarizeConfig first_run_setup() {
  not_available("setup");
  // There is no DarizeConfig to return, so the process ends here with the same status 1; std::exit
  // runs static destructors but does not unwind the callers' local objects.
  std::exit(1);
}
int run_dashboard(int) { return not_available("ui"); }
int run_engine_road(const ParsedArgs&) { return not_available("darize"); }

}  // namespace oxlan::darize
