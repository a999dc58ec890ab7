#include "darize_cli/handlers.hpp"
#include "darize_cli/interrupt_watch.hpp"
#include "darize_run/run_command.hpp"
#include "proc_control/reserved_stop.hpp"
#include "proc_control/undumpable.hpp"

namespace oxlan::darize {

int run_darize_run_command(const std::vector<std::string>& command, const common::Context& context, long long timeout,
                           const std::optional<std::string>& monitoring_mode,
                           const std::optional<std::string>& policy_override) {
  // Ctrl+C, a kill, a closed terminal (any signal but SIGKILL that would end this program, the
  // agent's own among them) stop the run, and with it the agent, instead of ending this program
  // with the agent left running. Made before the run starts any thread, so that
  // every thread leaves these signals to the watch. A fault of this program itself still takes
  // everything it started down before it ends, with the stop that needs nothing more.
  const proc_control::ReservedStop last_resort(context.proc_root);
  proc_control::arm_fault_stop(&last_resort);
  InterruptWatch interrupts(ending_signals(), &proc_control::fault_stop, {kLookSeconds, context.proc_root});
  // What holds the agent while a question waits, or while this program is stopped at its
  // terminal: made before the agent starts, so nothing it does can take it away.
  RunHold held(interrupts, context);
  // An agent of the same user may still signal this program, but not trace it or read its
  // memory. Nothing to do where the system has no such setting.
  static_cast<void>(proc_control::make_undumpable());
  RunSeams seams = real_run_seams(context);
  seams.interruption = Interruption{interrupts.token(), [&interrupts] { return interrupts.signal(); },
                                    [&interrupts] { return interrupts.why(); }, [&interrupts] { interrupts.settle(); }};
  seams.hold = &held.hold();
  // A question waiting for the person ends with the run.
  seams.prompt_streams.stop = interrupts.token();
  const common::Expected<int> status =
      run_darize_run(RunRequest{command, timeout, monitoring_mode, policy_override}, context, seams);
  return with_report_written(status ? *status : report_failure(status.take_error()));
}

}  // namespace oxlan::darize
