#pragma once
// `oxlan darize run AGENT...`: the monitored run. Sets up the protection layers each in its own
// guarded step (policy and evaluator, pre-scan of the command), prints the pre-flight report,
// refuses a flagged command, launches the agent in a hardened container (when the container
// engine answers) or on the host, watches it live against the policy, and prints excerpts of
// its output and the execution summary.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "common/context.hpp"
#include "common/expected.hpp"
#include "darize_engine/interruption.hpp"
#include "darize_run/live_monitor.hpp"
#include "darize_run/reverse_dns.hpp"
#include "gate_probe/scan_result.hpp"
#include "proc_control/held_time.hpp"
#include "proc_control/tree_hold.hpp"
#include "rule_forge/supervised.hpp"

namespace oxlan::darize {

// What one run asks for on the command line.
struct RunRequest {
  std::vector<std::string> command;
  long long timeout = 300;
  std::optional<std::string> monitoring_mode =
      std::nullopt;  // "autonomous" or "supervised"; anything else: the policy's own
  std::optional<std::string> policy_override = std::nullopt;  // a task type or alias; none or empty: detected
};

// An alert of the run that did not reach one of its channels.
struct LostAlert {
  std::string action;   // "FROZEN" or "KILLED"
  std::string channel;  // "e-mail" or "Telegram"
  std::string reason;
};

// How long a run waits, after its summary, for the alerts it raised.
inline constexpr double kAlertWaitSeconds = 5.0;

// What the runner needs besides the context. The program builds the real ones
// (real_run_seams); tests hand in fakes.
struct RunSeams {
  RunSeams(std::ostream& out, const common::Palette& colours) : out(out), colours(colours) {}

  std::ostream& out;
  const common::Palette& colours;
  // The platform monitor, or why it cannot be had.
  std::function<common::Expected<ProcessWatch*>()> monitor;
  std::shared_ptr<HostResolver> resolver;
  // The folder of the running program (the cell recipe is looked for beside and inside it).
  std::filesystem::path program_dir;
  // Where supervised approvals are asked.
  rule_forge::TerminalStreams prompt_streams;
  // What an agent that reads this program's input reads instead, asked once it is known to read
  // it (a supervised agent does not): a descriptor, or -1 for that input itself. None: the same.
  std::function<int()> agent_input;
  // What holds the agent's frozen tree while a question waits, against every SIGCONT: the
  // program's, made before the agent starts. None: a freeze is its stops alone.
  proc_control::TreeHold* hold = nullptr;
  // The account of the time the agent was held that the program's signal watch keeps with that
  // hold (a stop at its terminal holds what the program started). None: the watch keeps its own.
  proc_control::HeldTime* held_time = nullptr;
  // The pre-scan of the agent's command, or why the scanner cannot be made.
  std::function<common::Expected<gate_probe::ScanResult>(const std::vector<std::string>&)> scan_command;
  // Raised at a KILL verdict, and nowhere else.
  KillAlert notify_kill;
  // A stop asked from outside (a signal to the program): the agent's tree (and its container) is
  // stopped as at the time-out, the summary names it, and the run answers its exit status.
  Interruption interruption;
  // After the summary: waits at most the given seconds for the alerts raised so far (it may say
  // on `out` that it waits), and answers those not delivered.
  std::function<std::vector<LostAlert>(std::ostream& out, double seconds)> settle_alerts;
  // Told once the watch is over (the agent has ended or was stopped): what the run prints from
  // then on is its end, which the program's output keeps whole. None: nothing to tell.
  std::function<void()> watch_over;
  double poll_interval = kLookSeconds;
  // Seconds to wait for the container's main process after the container starts.
  double container_pid_wait = 5.0;
};

// The real seams: standard output, the program's palette, the platform monitor, the system
// resolver, the program's own folder, the terminal, the input scanner.
// `context` must outlive the seams (the pre-scan uses it).
RunSeams real_run_seams(const common::Context& context);

// The whole run. Answers the exit status: 1 for a policy name that is neither a task type nor
// an alias (after the error and the list of known names) and for a program (or docker client)
// that is not there, 128 and the signal's number for a run that was interrupted, else 0; an
// error when the agent's program exists but could not be started.
common::Expected<int> run_darize_run(const RunRequest& request, const common::Context& context, RunSeams& seams);

}  // namespace oxlan::darize
