#pragma once
// The handlers that `main` dispatches to. Each answers the command's exit status.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "darize/cli.hpp"
#include "darize/config.hpp"

namespace oxlan::darize {

// The user left the first-run wizard (end of input or Ctrl+C): the command ends with status 1.
class SetupCancelled : public std::runtime_error {
 public:
  SetupCancelled() : std::runtime_error("Setup cancelled.") {}
};

int run_darize_run_command(const std::vector<std::string>& command, int timeout = kDefaultTimeout,
                           const std::optional<std::string>& monitoring_mode = std::nullopt,
                           const std::optional<std::string>& policy_override = std::nullopt);
int run_scan_command(const ParsedArgs& args);
int run_status_command();
int run_policies_command(const ParsedArgs& args);
int run_demo_command(const ParsedArgs& args);
int run_quickstart_command();
int run_setup_telegram();
int create_desktop_shortcut();
// Runs the interactive wizard and answers the new, already saved configuration.
DarizeConfig first_run_setup();
int run_dashboard(int port);
// Every `darize` form other than the fast path.
int run_engine_road(const ParsedArgs& args);

// Reports a road that this build does not offer, and answers status 1.
int not_available(const std::string& subcommand);

// The whole `oxlan` command: fast path, grammar, dispatch. Answers the exit status.
int run_main(const std::vector<std::string>& words);

}  // namespace oxlan::darize
