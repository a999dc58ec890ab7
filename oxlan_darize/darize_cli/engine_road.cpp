// `oxlan darize` other than the `darize run` fast path: the settings, the first-run wizard
// when it never completed, and one engine action with its printed result.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include "common/console.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "darize_cli/handlers.hpp"
#include "darize_cli/task_terminal.hpp"
#include "darize_engine/engine.hpp"
#include "darize_engine/settings.hpp"
#include "proc_control/interrupt_watch.hpp"
#include "proc_control/reserved_stop.hpp"

namespace oxlan::darize {

using proc_control::ending_signals;
using proc_control::InterruptWatch;
using proc_control::RunHold;

namespace {

void print_run_result(const DarizeRunResult& result) {
  if (result.safe) {
    std::cout << "\n\u2705 Task completed safely (" << common::float_repr(result.execution_time) << "s)\n";
  } else if (result.status == "interrupted") {
    std::cout << "\n\U0001F6D1 " << result.reason.value_or("Interrupted")
              << ": the task was stopped with everything it started\n";
  } else if (result.status == "failed") {
    std::cout << "\n\u274C Task failed: " << common::text::escape_control(result.reason.value_or("")) << "\n";
    // Why it could not run (the container engine's message, for instance) is the user's next step.
    if (result.error && !result.error->empty()) {
      std::cout << "\nError:\n";
      for (const std::string& line : common::text::splitlines(*result.error)) {
        std::cout << common::text::escape_control(line) << "\n";
      }
    }
  } else {
    // The reason may be a label from the signature store: no control characters reach the terminal.
    std::cout << "\n\U0001F6E1  Task was stopped: " << common::text::escape_control(result.reason.value_or("None"))
              << "\n";
  }
  if (result.leftovers_stopped > 0) {
    std::cout << "  Stopped " << result.leftovers_stopped << (result.leftovers_stopped == 1 ? " process" : " processes")
              << " the task left running\n";
  }
  if (result.leftovers_running > 0) {
    std::cout << "  WARNING: " << result.leftovers_running
              << " process(es) the task started could not be stopped and may still be running\n";
  }
  if (result.output && !result.output->empty()) {
    // The task's own output is replayed as a block: its lines stay, its terminal controls do not.
    std::cout << "\nOutput:\n"
              << common::text::escape_control(*result.output, common::text::Escape::kKeepTabAndLineFeed) << "\n";
  }
  std::cout.flush();
}

// The file a run would work on, when one is named and nothing is there (a dangling link
// included): the run must not start as if it had been given.
std::optional<std::string> missing_input(const ParsedArgs& args) {
  const auto missing = [](const std::string& path) {
    std::error_code error;
    return std::filesystem::status(std::filesystem::path(path), error).type() == std::filesystem::file_type::not_found;
  };
  if (args.status || args.threats || args.wrap || args.browse) return std::nullopt;
  if (args.analyze) return missing(*args.analyze) ? args.analyze : std::nullopt;
  // A program given by its path is the file the run starts.
  if (args.run && !args.run->empty()) {
    const std::string& program = args.run->front();
    if (program.find('/') != std::string::npos && missing(program)) return program;
  }
  return std::nullopt;
}

}  // namespace

int run_engine_road(const ParsedArgs& args, const common::Context& context) {
  if (args.action == "run" && !args.run_cmd.empty()) {
    // The monitored run takes its options from either side of "run": a mode or policy given
    // before it is never dropped for the runner's own choice.
    return run_darize_run_command(args.run_cmd, context, args.timeout, args.mode, args.policy);
  }
  if (const std::optional<std::string> missing = missing_input(args)) {
    const common::Palette& colours = common::palette();
    std::cout << colours.red << "Error: File not found: " << common::text::escape_control(*missing) << colours.reset
              << std::endl;
    return 1;
  }

  common::Expected<DarizeConfig> settings = load_settings(context.paths);
  if (!settings) return report_failure(settings.take_error());
  DarizeConfig config = std::move(*settings);
  if (!config.first_run_complete) {
    common::Expected<DarizeConfig> answered = first_run_setup(context);
    if (!answered) return report_failure(answered.take_error());
    config = std::move(*answered);
  }
  // "autonomous" and "supervised" steer only the monitored `darize run`; the engine keeps its mode.
  if (args.mode) {
    if (const common::Expected<DarizeMode> mode = darize_mode_from_string(*args.mode)) config.mode = *mode;
  }

  // Ctrl+C, a kill, a closed terminal (any signal but SIGKILL that would end this program) stop
  // the task, and everything it started, instead of ending this program with the task left
  // running. Made before the engine starts any thread (the colony's), so that every thread
  // leaves these signals to the watch. A fault of this program itself still takes everything
  // it started down before it ends, with the stop that needs nothing more.
  const proc_control::ReservedStop last_resort(context.proc_root);
  proc_control::arm_fault_stop(&last_resort);
  InterruptWatch interrupts(ending_signals(), &proc_control::fault_stop, {kLookSeconds, context.proc_root});
  // What holds the task while this program is stopped at its terminal.
  RunHold held(interrupts, context);
  // The terminal a task reads, and the modes it found there: put back once the task is over.
  TaskTerminal terminal(STDIN_FILENO);
  common::Expected<Darize> created = Darize::create(context, std::move(config));
  if (!created) return report_failure(created.take_error());
  Darize& engine = *created;
  const Interruption interruption = Interruption::of(interrupts);
  engine.stop_on(interruption);
  // A task on the host starts in the hold's cgroup where it has one, as `darize run`'s agent
  // does: a SIGKILL of this program then leaves nothing of it (the cgroup's keeper ends it all).
  engine.start_tasks_in(&held.hold());
  // A task that reads this program's terminal reads one of its own, which waits while this
  // program is in the background.
  engine.read_tasks_from([&terminal] { return terminal.input(); });

  if (args.status) {
    engine.print_status();
    return 0;
  }
  if (args.threats) {
    const DarizeStatus status = engine.status();
    std::cout << "\nThreat Database: Active\n"
              << "Incidents logged: " << status.incidents_logged << "\n"
              << "Community Darize: " << (status.community_colony ? "Active" : "Standalone") << "\n";
    std::cout.flush();
    return 0;
  }

  DarizeRunResult result;
  if (args.wrap) {
    // The wrapped agent runs with the engine's own time-out, whatever --timeout says.
    result = engine.run(common::text::split(*args.wrap), kTaskAuto);
  } else if (args.browse) {
    result = engine.run({"python3", "-c", "import sys; print('Browsing', sys.argv[1])", *args.browse},
                        "browser_web_browsing", std::nullopt, *args.browse, args.timeout);
  } else if (args.analyze) {
    result = engine.run({"python3", "-c", "import sys; print('Analyzing', sys.argv[1])", *args.analyze},
                        "file_analysis", *args.analyze, std::nullopt, args.timeout);
  } else if (args.run) {
    result = engine.run(*args.run, kTaskAuto, std::nullopt, std::nullopt, args.timeout);
  } else {
    engine.print_status();
    return 0;
  }
  terminal.finish();
  print_run_result(result);
  return with_report_written(result.status == "interrupted" ? interruption.exit_status() : 0);
}

}  // namespace oxlan::darize
