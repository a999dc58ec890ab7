#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "common/console.hpp"
#include "darize_cli/detached_output.hpp"
#include "darize_cli/handlers.hpp"
#include "darize_cli/task_terminal.hpp"
#include "darize_engine/settings.hpp"
#include "darize_run/run_command.hpp"
#include "proc_control/interrupt_watch.hpp"
#include "proc_control/reserved_stop.hpp"
#include "proc_control/undumpable.hpp"

namespace oxlan::darize {

using proc_control::ending_signals;
using proc_control::InterruptWatch;
using proc_control::RunHold;

namespace {

// What of the run's output may wait for its reader; past it, lines are left out.
constexpr std::size_t kWaitingOutput = std::size_t{1} << 20;

std::string left_out_line(std::size_t count) {
  const common::Palette& colours = common::palette();
  return "  " + colours.dim + "(" + std::to_string(count) + (count == 1 ? " line" : " lines") +
         " left out: the output was not read in time)" + colours.reset + "\n";
}

// The run itself, with what holds the agent's tree: that hold, and its keeper, are gone once it
// returns.
common::Expected<int> watched_run(const std::vector<std::string>& command, const common::Context& context,
                                  long long timeout, const std::optional<std::string>& monitoring_mode,
                                  const std::optional<std::string>& policy_override, InterruptWatch& interrupts,
                                  const Interruption& interruption, DetachedOutput& output, TaskTerminal& terminal) {
  // What holds the agent while a question waits, or while this program is stopped at its
  // terminal: made before the agent starts, so nothing it does can take it away.
  RunHold held(interrupts, context);
  // An agent of the same user may still signal this program, but not trace it or read its
  // memory. Nothing to do where the system has no such setting.
  static_cast<void>(proc_control::make_undumpable());
  RunSeams seams = real_run_seams(context);
  seams.interruption = interruption;
  seams.hold = &held.hold();
  // A question waiting for the person ends with the run; its answer is read only once it shows.
  seams.prompt_streams.stop = interrupts.token();
  seams.prompt_streams.shown = [&output](const std::stop_token& stop) { output.shown(stop); };
  // The summary lists every violation of the run: however long, it is not cut.
  // Nor is anything more read for the agent once it is over: what is typed from then on (the
  // shell's next command, typed while the summary shows) stays for the shell.
  seams.watch_over = [&output, &terminal] {
    terminal.finish();
    output.keep_everything();
  };
  // An agent that reads this program's terminal reads one of its own, which waits while this
  // program is in the background.
  seams.agent_input = [&terminal] { return terminal.input(); };
  return run_darize_run(RunRequest{command, timeout, monitoring_mode, policy_override}, context, seams);
}

}  // namespace

int run_darize_run_command(const std::vector<std::string>& command, const common::Context& context, long long timeout,
                           const std::optional<std::string>& monitoring_mode,
                           const std::optional<std::string>& policy_override) {
  // Settings that another user could have written stop the run before its agent starts, as they
  // stop the engine's road: going on would run it with the defaults in their place (the colony
  // joined, no alerts) with no more than a line about it. Damaged settings do not stop it.
  if (const common::Expected<void> trusted = refuse_untrusted_settings(context.paths); !trusted) {
    return report_failure(trusted.take_error());
  }
  // Ctrl+C, a kill, a closed terminal (any signal but SIGKILL that would end this program, the
  // agent's own among them) stop the run, and with it the agent, instead of ending this program
  // with the agent left running. Made before the run starts any thread, so that
  // every thread leaves these signals to the watch. A fault of this program itself still takes
  // everything it started down before it ends, with the stop that needs nothing more.
  const proc_control::ReservedStop last_resort(context.proc_root);
  proc_control::arm_fault_stop(&last_resort);
  InterruptWatch interrupts(ending_signals(), &proc_control::fault_stop, {kLookSeconds, context.proc_root});
  // Whoever reads the run's output (a terminal paused with Ctrl+S, a pager left on its first
  // page, a slow pipe) never holds back the watch, the stops or a question's hold: the output
  // waits for its reader on threads of its own. A run that cannot have that does not start.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  DetachedOutput output(STDOUT_FILENO, left_out_line, kWaitingOutput);
  if (output.failure()) return report_failure(common::Error{"cannot set up the run's output: " + *output.failure()});
  // Its lines still go out one by one, as they did on the terminal itself.
  if (terminal) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  const Interruption interruption = Interruption::of(interrupts);
  // The terminal the agent reads, and the modes it found there: put back once the run is over.
  TaskTerminal task_terminal(STDIN_FILENO);
  const common::Expected<int> status = watched_run(command, context, timeout, monitoring_mode, policy_override,
                                                   interrupts, interruption, output, task_terminal);
  task_terminal.finish();
  // The agent's tree is stopped, its hold and keeper released: the rest may wait for its reader.
  std::cout.flush();
  std::fflush(stdout);
  const bool written = output.finish();
  // A signal that came once the run's end was decided (while the summary waited for its
  // reader, say) leaves the status the summary shows.
  const int code = status ? *status : report_failure(status.take_error());
  return with_report_written(code, written);
}

}  // namespace oxlan::darize
