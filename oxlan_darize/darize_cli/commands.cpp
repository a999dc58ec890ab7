/*
 * Holds the ordered table that ties a sub-command's name and help line to its handler; the grammar
 * and the help walk it through commands(), while find_command() looks up one word in it.
 */
#include "darize_cli/commands.hpp"

#include "darize_cli/handlers.hpp"

namespace oxlan::darize {

const std::vector<Command>& commands() {
  // Built on the first call and never changed afterwards, so the pointers find_command() hands out
  // into it stay valid.
  static const std::vector<Command> table = {
      {"scan", "Scan a file, URL, or command for threats", run_scan_command},
      {"demo", "Run a live demonstration of Oxlan scanning", run_demo_command},
      {"quickstart", "Watch Oxlan protect a bot in real time \u2014 best first experience", run_quickstart_command},
      {"policies", "List available security policy templates", run_policies_command},
      {"darize", "Run with Oxlan protection", run_engine_road},
      {"ui", "Launch interactive web dashboard", run_ui_command},
      {"status", "Show protection status and active layers", run_status_command},
      {"setup", "Run first-time setup", run_setup_command},
  };
  return table;
}

const Command* find_command(std::string_view name) {
  for (const Command& command : commands()) {
    // The match is exact and case-sensitive: "scan" finds its entry, "Scan" gives nullptr.
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace oxlan::darize
