// Execution of one protected run: a hardened throw-away container when the container engine
// answers, else a plain child process in a session of its own, both with the time-out enforced.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include "common/process.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "common/withheld_variables.hpp"
#include "darize_engine/engine.hpp"
#include "darize_engine/hardened_container.hpp"
#include "darize_engine/run_bound_engine.hpp"

namespace oxlan::darize {

namespace {

constexpr std::string_view kImage = kCellImage;
constexpr std::string_view kDockerNotFound = "Docker not found. Install Docker or use subprocess mode.";
constexpr std::string_view kOomReason = "Container killed by resource limits (OOM/CPU)";
constexpr std::string_view kEngineNotAnswering =
    "Docker is not answering: the task runs on the host, without container isolation";
// The banner's limits are the container engine's to enforce: a task on the host is held by its
// time-out alone, and the banner must not be read as if they held.
constexpr std::string_view kLimitsNotApplied =
    "No container engine: the CPU, memory and network limits are not applied, only the time-out";
// How long the stop request for a timed-out container may take; the run's engine cuts it to
// the allowance past the run's end.
constexpr std::chrono::seconds kDockerKillTimeout{15};
// The longest reason line taken from the container engine's own words.
constexpr std::size_t kReasonDetail = 200;
// Keeps the millisecond deadline far from overflow for absurd settings values.
constexpr long long kLongestTimeout = 100LL * 365 * 24 * 3600;

std::string timeout_reason(long long timeout) {
  return "Timeout exceeded (" + std::to_string(timeout) + "s)";
}

std::chrono::milliseconds deadline_of(long long timeout) {
  return std::chrono::milliseconds(std::clamp(timeout, 0LL, kLongestTimeout) * 1000);
}

double seconds_of(long long timeout) {
  return static_cast<double>(std::clamp(timeout, 0LL, kLongestTimeout));
}

// Captured bytes as text: bad UTF-8 replaced, every CR or CR LF turned into one LF.
std::string captured_text(const std::string& bytes, bool truncated) {
  const std::string decoded = common::text::decode_utf8_replace(bytes);
  std::string text;
  text.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else {
      text.push_back(decoded[i]);
    }
  }
  if (truncated)
    text += "\n[output cut: more than " + std::to_string(common::ProcessOptions{}.output_cap >> 20) + " MiB]\n";
  return text;
}

void take_captured(ExecutionOutcome& outcome, const common::ProcessResult& result) {
  outcome.stdout_text = captured_text(result.out, result.out_truncated);
  outcome.stderr_text = captured_text(result.err, result.err_truncated);
  outcome.exit_code = result.exit_code;
  outcome.leftovers_stopped = result.leftovers_stopped;
  outcome.leftovers_running = result.leftovers_running;
}

// The first line of `text`, cut (at a character boundary) to kReasonDetail bytes.
std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() <= kReasonDetail) return std::string(line);
  std::size_t cut = kReasonDetail;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut)) + "\u2026";
}

std::string failure_text(std::string_view what, int code) {
  return std::string(what) + " (exit code " + std::to_string(code) + ")";
}

std::string container_name(const common::Clock& clock) {
  return "oxlan-engine-" + std::to_string(::getpid()) + "-" +
         std::to_string(static_cast<long long>(std::floor(clock.now())));
}

// The task reads what this program was given (a pipe, a file, the terminal), as an agent of a
// monitored run does, or what it is handed in its place (`input`, when not -1: a terminal of its
// own, which becomes its session's controlling terminal, as a login's is). In a session of its
// own, it never has this program's terminal for its controlling terminal: a read from the one
// it was handed is a read, never a stop for a background job that nothing would resume.
void task_input(common::ProcessOptions& options, int input) {
  if (input >= 0) {
    options.input_fd = input;
    options.controlling_terminal = true;
  } else {
    options.inherit_stdin = true;
  }
  options.new_session = true;
}

// Whether `docker kill` left no container running: it stopped it, or there was none to stop.
bool container_stopped(const common::ProcessResult& kill) {
  if (kill.succeeded()) return true;
  if (!kill.started() || kill.status == common::ProcessStatus::kTimedOut) return false;
  return kill.err.find("No such container") != std::string::npos ||
         kill.err.find("is not running") != std::string::npos;
}

}  // namespace

std::vector<std::string> Darize::docker_arguments(const std::vector<std::string>& command,
                                                  const ProtectionParams& protection, long long timeout,
                                                  const std::string& name) {
  HardenedContainer container;
  container.name = name;
  container.image = std::string(kImage);
  container.user = "worker";
  container.memory_mb = protection.memory;
  container.cpus = common::format_fixed(protection.cpu / 100.0, 1);
  container.stop_timeout = timeout;
  container.network = protection.network;
  return hardened_run_arguments(container, command);
}

ExecutionOutcome Darize::execute_protected(const std::vector<std::string>& command, const ProtectionParams& protection,
                                           long long timeout) {
  const double started = context_.clock.monotonic();
  RunBoundEngine containers(context_.containers, context_.clock);
  containers.start(seconds_of(timeout));
  containers.stop_on(interruption_.token);
  ExecutionOutcome outcome;
  switch (containers.ready()) {
    case common::EngineReadiness::kReady:
      outcome = run_in_container(containers, command, protection, timeout);
      break;
    case common::EngineReadiness::kNotAnswering:
      out() << "  " << kEngineNotAnswering << "\n";
      [[fallthrough]];
    case common::EngineReadiness::kAbsent:
      out() << "  " << kLimitsNotApplied << "\n";
      out().flush();
      outcome = run_on_host(command, timeout, containers.deadline()->bound(deadline_of(timeout)));
      break;
  }
  outcome.execution_time = common::py_round(context_.clock.monotonic() - started, 2);
  return outcome;
}

ExecutionOutcome Darize::execute_in_docker(const std::vector<std::string>& command, const ProtectionParams& protection,
                                           long long timeout) {
  RunBoundEngine containers(context_.containers, context_.clock);
  containers.start(seconds_of(timeout));
  containers.stop_on(interruption_.token);
  return run_in_container(containers, command, protection, timeout);
}

ExecutionOutcome Darize::run_in_container(common::ContainerEngine& containers, const std::vector<std::string>& command,
                                          const ProtectionParams& protection, long long timeout) {
  ExecutionOutcome outcome;
  const std::string name = container_name(context_.clock);
  const std::vector<std::string> argv = docker_arguments(command, protection, timeout, name);

  std::cout.flush();
  common::ProcessOptions options;
  options.timeout = deadline_of(timeout);
  // At the deadline (or an interruption: the run's engine hands its stop on) the runner kills
  // the docker client; the container is then stopped below. Nor does the client outlive us.
  options.parent_death_signal = SIGKILL;
  task_input(options, task_input_ ? task_input_() : -1);
  common::withhold_secrets(options);
  const common::ProcessResult result = containers.run({argv.begin() + 1, argv.end()}, options);
  switch (result.status) {
    case common::ProcessStatus::kNotFound:
      outcome.exit_code = 1;
      outcome.stderr_text = std::string(kDockerNotFound);
      outcome.failure = failure_text("Docker not found", 1);
      return outcome;
    case common::ProcessStatus::kStartFailed:
      outcome.exit_code = 126;
      outcome.stderr_text = "Docker could not be started: " + result.error;
      outcome.failure = failure_text("Docker could not be started", 126);
      return outcome;
    case common::ProcessStatus::kTimedOut:
      stop_container(containers, outcome, name, timeout);
      return outcome;
    case common::ProcessStatus::kExited:
    case common::ProcessStatus::kSignaled:
      break;
  }

  take_captured(outcome, result);
  const int code = result.exit_code;
  if (code == 137) {
    outcome.killed = true;
    outcome.kill_reason = std::string(kOomReason);
  } else if (code == 125) {
    outcome.failure = failure_text("The container engine could not run the task", code);
  } else if (code == 126) {
    outcome.failure = failure_text("The command could not be executed in the container", code);
  } else if (code == 127) {
    outcome.failure = failure_text("The command was not found in the container", code);
  }
  return outcome;
}

void Darize::stop_container(common::ContainerEngine& containers, ExecutionOutcome& outcome, const std::string& name,
                            long long timeout) {
  // Killing the client alone would leave the container running: stop the container itself.
  // The engine given bounds the request to a short allowance past the run's end.
  common::ProcessOptions kill_options;
  kill_options.timeout = kDockerKillTimeout;
  const common::ProcessResult kill = containers.run({"kill", name}, kill_options);
  const std::string stopped_for = interruption_.requested() ? interruption_.reason() : timeout_reason(timeout);
  if (container_stopped(kill)) {
    if (interruption_.requested()) {
      outcome.interrupted = stopped_for;
    } else {
      outcome.killed = true;
      outcome.kill_reason = stopped_for;
    }
    return;
  }
  // The task may still be running: never claim it was stopped. The reason names the failure in
  // a line; the engine's own words follow once, as the error, kept as a task's output is.
  std::string why;
  if (!kill.started()) {
    why = kill.error;
    outcome.stderr_text = kill.error;
  } else {
    const std::string said(common::text::strip(captured_text(kill.err, kill.err_truncated)));
    if (kill.status == common::ProcessStatus::kTimedOut) {
      why = "docker kill did not answer";
    } else if (said.empty()) {
      why = "docker kill ended with exit code " + std::to_string(kill.exit_code);
    } else {
      why = first_line(said);
    }
    outcome.stderr_text = said.empty() ? why : said;
  }
  outcome.failure = stopped_for + "; container " + name + " could not be stopped: " + why;
}

ExecutionOutcome Darize::execute_in_subprocess(const std::vector<std::string>& command, const ProtectionParams&,
                                               long long timeout) {
  return run_on_host(command, timeout, deadline_of(timeout));
}

ExecutionOutcome Darize::run_on_host(const std::vector<std::string>& command, long long timeout,
                                     std::chrono::milliseconds limit) {
  ExecutionOutcome outcome;
  if (command.empty()) {
    outcome.exit_code = 127;
    outcome.stderr_text = "No command to run";
    outcome.failure = failure_text("No command to run", 127);
    return outcome;
  }
  if (limit <= std::chrono::milliseconds::zero()) {
    // The container engine's probe took the whole run: nothing was started, nothing killed.
    outcome.failure = timeout_reason(timeout) + " before the task could start";
    return outcome;
  }
  common::ProcessOptions options;
  // On the deadline, or when the run is interrupted, the runner stops everything the task
  // started, not just the child; and the child does not outlive this program, however it ends.
  options.timeout = limit;
  options.stop = interruption_.token;
  options.parent_death_signal = SIGKILL;
  task_input(options, task_input_ ? task_input_() : -1);
  // In the run's cgroup from its first instruction, with all it starts: its end kills all of it
  // at once, and so does the cgroup's keeper should this program end first (a SIGKILL too).
  if (hold_ != nullptr) proc_control::start_inside(*hold_, options);
  // The alert channels' and the colony's secrets stay with this program.
  common::withhold_secrets(options);
  std::cout.flush();
  const common::ProcessResult result = context_.launcher.run(command, options);
  switch (result.status) {
    case common::ProcessStatus::kTimedOut:
      if (interruption_.requested()) {
        take_captured(outcome, result);
        outcome.exit_code.reset();
        outcome.interrupted = interruption_.reason();
        return outcome;
      }
      outcome.killed = true;
      outcome.kill_reason = timeout_reason(timeout);
      outcome.leftovers_running = result.leftovers_running;
      return outcome;
    case common::ProcessStatus::kNotFound:
      outcome.exit_code = 127;
      outcome.stderr_text = "Command not found: " + command.front();
      outcome.failure = failure_text("Command not found: " + command.front(), 127);
      return outcome;
    case common::ProcessStatus::kStartFailed:
      outcome.exit_code = 126;
      outcome.stderr_text = "Command could not be started: " + command.front() + ": " + result.error;
      outcome.failure = failure_text("Command could not be started: " + command.front(), 126);
      return outcome;
    case common::ProcessStatus::kExited:
    case common::ProcessStatus::kSignaled:
      break;
  }
  take_captured(outcome, result);
  // A stop that came in as the task ended (this program was stopped, and resumed just before)
  // ends the run as any stop does, though the thread that takes the signals has not run yet.
  if (interruption_.requested_by_now()) {
    outcome.exit_code.reset();
    outcome.interrupted = interruption_.reason();
    return outcome;
  }
  // The shell's codes for a program that could not be executed or found.
  if (result.status == common::ProcessStatus::kExited && result.exit_code == 126) {
    outcome.failure = failure_text("The command could not be executed", 126);
  } else if (result.status == common::ProcessStatus::kExited && result.exit_code == 127) {
    outcome.failure = failure_text("The command was not found", 127);
  }
  return outcome;
}

}  // namespace oxlan::darize
