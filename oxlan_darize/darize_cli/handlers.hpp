#pragma once
// The handlers that `main` dispatches to. Each takes the outside world from the context that
// `main` built and answers the command's exit status.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "darize_cli/cli.hpp"
#include "darize_engine/config.hpp"

namespace oxlan::darize {

// The error codes of the first-run wizard.
enum class SetupError {
  kSetupCancelled = 1,  // the user left it (end of input or Ctrl+C)
};

// `oxlan darize run`: the monitored run with the real seams; its failure is reported.
int run_darize_run_command(const std::vector<std::string>& command, const common::Context& context, long long timeout,
                           const std::optional<std::string>& monitoring_mode,
                           const std::optional<std::string>& policy_override);
int run_scan_command(const ParsedArgs& args, const common::Context& context);
// `demo`: the sixteen scenarios and the scorecard; a failure that ends it is reported (status 1).
int run_demo_command(const ParsedArgs& args, const common::Context& context);
// `quickstart`: the sample bot under a real policy, frozen when it goes off-script.
int run_quickstart_command(const ParsedArgs& args, const common::Context& context);
int run_policies_command(const ParsedArgs& args, const common::Context& context);
// `status`: the protection layers and what they depend on.
int run_status_command(const ParsedArgs& args, const common::Context& context);
// `ui`: the local dashboard until interrupted.
int run_ui_command(const ParsedArgs& args, const common::Context& context);
// `setup`: the named target's own wizard, else the desktop launcher (settings exist) or the
// first-run wizard (they do not).
int run_setup_command(const ParsedArgs& args, const common::Context& context);
// `setup telegram`: the Telegram set-up wizard on the terminal (Ctrl+C cancels it).
int run_setup_telegram(const common::Context& context);
int create_desktop_shortcut(const common::Context& context);
// Runs the interactive wizard and answers the new, already saved configuration, or why there
// is none (code SetupError::kSetupCancelled when the user left it).
common::Expected<DarizeConfig> first_run_setup(const common::Context& context);
// Every `darize` form other than the fast path.
int run_engine_road(const ParsedArgs& args, const common::Context& context);

// Reports a failure of the command ("Setup cancelled." for a left wizard, else an
// "oxlan: error:" line with the message escaped), and answers status 1.
int report_failure(const common::Error& error);

// A run's verdicts and summary are what it answers with: when standard output could not take all
// of them (a file past its size limit, a full disk, a reader that has gone), says so on standard
// error (which the program's end, checking its output again, does not repeat) and answers a
// failure, `status` when it is one already (a stop by a signal), else 1.
int with_report_written(int status);
// The same for a run whose output went out on a writer of its own, which says whether it was
// `written` in full.
int with_report_written(int status, bool written);

// The whole `oxlan` command: fast path, grammar, dispatch. Answers the exit status.
int run_main(const std::vector<std::string>& words, const common::Context& context);

}  // namespace oxlan::darize
