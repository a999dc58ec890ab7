/*
 * Carries one command line from its words to an exit status. run_main tries the fast path, then
 * the full parser, then dispatch, which picks a handler by name; standard exceptions on the way
 * end as a message and status 1.
 */
#include <filesystem>
#include <iostream>

#include "darize/handlers.hpp"

namespace oxlan::darize {

int not_available(const std::string& subcommand) {
  std::cerr << "oxlan: '" << subcommand << "' is not available in this build\n";
  return 1;
}

namespace {

bool config_exists() {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(oxlan_config(), ec));
}

int dispatch(const ParsedArgs& args) {
  const std::string command = args.command.value_or("");
  if (command == "scan") return run_scan_command(args);
  if (command == "demo") return run_demo_command(args);
  if (command == "quickstart") return run_quickstart_command();
  if (command == "policies") return run_policies_command(args);
  if (command == "ui") return run_dashboard(args.port);
  if (command == "status") return run_status_command();
  if (command == "setup") {
    if (args.setup_target == "telegram") return run_setup_telegram();
    if (config_exists()) return create_desktop_shortcut();
    first_run_setup();
    return 0;
  }
  // A bare call starts the wizard while there is no configuration; once there is one, it falls
  // through to the help text.
  if (!args.command && !config_exists()) {
    first_run_setup();
    return 0;
  }
  if (command != "darize") {
    std::cout << program_help();
    return 0;
  }
  return run_engine_road(args);
}

}  // namespace

int run_main(const std::vector<std::string>& words) {
  try {
    if (const std::optional<FastPathRun> fast = take_fast_path(words)) {
      return run_darize_run_command(fast->command, fast->timeout, fast->mode, fast->policy);
    }
    const ParseOutcome parsed = parse_command_line(words, std::cout, std::cerr);
    if (!parsed.args) return parsed.exit_code;
    return dispatch(*parsed.args);
  } catch (const SetupCancelled& cancelled) {
    // SetupCancelled is a std::runtime_error, so its handler has to stand before the general one,
    // which would report it as an error.
    std::cout << "\n" << cancelled.what() << std::endl;
    return 1;
  } catch (const std::exception& error) {
    // Flushed first, so that output already written comes ahead of the error.
    std::cout.flush();
    std::cerr << "oxlan: error: " << error.what() << std::endl;
    return 1;
  }
}

}  // namespace oxlan::darize
