#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/standard_output.hpp"
#include "common/text.hpp"
#include "darize_cli/commands.hpp"
#include "darize_cli/handlers.hpp"
#include "darize_engine/config.hpp"

namespace oxlan::darize {

int report_failure(const common::Error& error) {
  if (error.code == SetupError::kSetupCancelled) {
    std::cout << "\nSetup cancelled." << std::endl;
    return 1;
  }
  std::cout.flush();
  // Messages quote settings values and paths, which must not steer the terminal.
  std::cerr << "oxlan: error: "
            << common::text::escape_control(error.message, common::text::Escape::kKeepTabAndLineFeed) << std::endl;
  return 1;
}

int with_report_written(int status) {
  return with_report_written(status, true);
}

int with_report_written(int status, bool written) {
  // Standard output is shared with stdio: what either wrote and lost leaves its mark on both.
  if (common::standard_output_flushed() && written) return status;
  return common::standard_output_lost(
      "oxlan: error: the run's output could not be written in full: its verdicts or summary are missing", status);
}

namespace {

bool config_exists(const common::Context& context) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(context.paths.config(), ec));
}

int dispatch(const ParsedArgs& args, const common::Context& context) {
  if (args.command) {
    if (const Command* command = find_command(*args.command)) return command->handler(args, context);
  } else if (!config_exists(context)) {
    const common::Expected<DarizeConfig> config = first_run_setup(context);
    return config ? 0 : report_failure(config.take_error());
  }
  std::cout << program_help();
  return 0;
}

}  // namespace

int run_setup_command(const ParsedArgs& args, const common::Context& context) {
  if (args.setup_target == "telegram") return run_setup_telegram(context);
  if (config_exists(context)) return create_desktop_shortcut(context);
  const common::Expected<DarizeConfig> config = first_run_setup(context);
  return config ? 0 : report_failure(config.take_error());
}

int run_main(const std::vector<std::string>& words, const common::Context& context) {
  try {
    // The fast path reads no settings and refuses only a time-out that is no number of seconds
    // the run could last: the runner gets the words as taken.
    if (const std::optional<FastPathRun> fast = take_fast_path(words)) {
      if (refuse_fast_path(*fast, std::cerr)) return 2;
      return run_darize_run_command(fast->command, context, fast->timeout, fast->mode, fast->policy);
    }
    const ParseOutcome parsed = parse_command_line(words, std::cout, std::cerr);
    if (!parsed.args) return parsed.exit_code;
    return dispatch(*parsed.args, context);
  } catch (const std::exception& error) {
    // The last guard: a library that throws (memory, a third-party parser) ends the command
    // with a message instead of an abort.
    return report_failure(common::Error{error.what()});
  }
}

}  // namespace oxlan::darize
