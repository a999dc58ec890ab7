#include "darize_run/run_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "darize_engine/colony_link.hpp"
#include "darize_run/agent_process.hpp"
#include "darize_run/memory_reserve.hpp"
#include "darize_run/platform_watch.hpp"
#include "darize_run/policy_tables.hpp"
#include "darize_run/run_container.hpp"
#include "darize_run/run_control.hpp"
#include "darize_run/run_prompt.hpp"
#include "gate_probe/scanner.hpp"
#include "notifications/manager.hpp"
#include "rule_forge/evaluator.hpp"
#include "sensor/monitor_selection.hpp"

namespace oxlan::darize {

namespace {

namespace fs = std::filesystem;
using rule_forge::MonitoringMode;
using rule_forge::Policy;
using rule_forge::PolicyEvaluator;

const std::string kRule(60, '=');
const std::string kDashes(60, '-');
constexpr double kCollectSeconds = 5.0;
constexpr std::size_t kStdoutLines = 20;
constexpr std::size_t kStderrLines = 10;
// Without a policy the container still gets limits.
constexpr long long kDefaultContainerMemory = 512;
constexpr double kDefaultContainerCpu = 90.0;

// One line of the agent's output as printed: control characters escaped, tabs kept.
std::string output_line(std::string_view line) {
  return common::text::escape_control(line, common::text::Escape::kKeepTabAndLineFeed);
}

std::string escaped(std::string_view text) {
  return common::text::escape_control(text);
}

class Runner {
 public:
  Runner(const RunRequest& request, const common::Context& context, RunSeams& seams)
      : request_(request),
        containers_(context.containers, context.clock),
        context_(with_container_engine(context, containers_)),
        seams_(seams),
        c_(seams.colours),
        out_(seams.out),
        control_(context_, seams.hold, [this] { return deadline_ - context_.clock.now(); }) {}

  common::Expected<int> run() {
    common::Logger::get("oxlan").set_level(common::LogLevel::kCritical);

    const std::string task_type = request_.policy_override && !request_.policy_override->empty()
                                      ? resolve_policy_name(*request_.policy_override)
                                      : detect_darize_task_type(request_.command);
    const PolicyEntry* entry = find_policy(task_type);
    if (entry == nullptr) return unknown_policy(task_type);

    policy_layer(*entry);
    prescan_layer();
    print_report();
    if (blocked()) return 0;

    join_colony();
    return launch_and_watch();
  }

 private:
  int unknown_policy(const std::string& name) {
    std::vector<std::string> names;
    for (const PolicyEntry& known : policy_map()) names.push_back(known.task_type);
    for (const PolicyAlias& alias : policy_aliases()) names.push_back(alias.alias);
    std::sort(names.begin(), names.end());
    line(c_.red + "Error: Unknown policy '" + escaped(name) + "'." + c_.reset);
    line(c_.dim + "Available policies: " + common::text::join(names, ", ") + c_.reset);
    return 1;
  }

  void policy_layer(const PolicyEntry& entry) {
    try {
      policy_name_ = entry.display_name;
      policy_ = std::make_shared<Policy>(entry.factory());
      if (request_.monitoring_mode == "autonomous" || request_.monitoring_mode == "supervised") {
        policy_->mode = *rule_forge::mode_from_value(*request_.monitoring_mode);
      }
      // While a question waits, the agent is held: it cannot work while the watch waits too.
      // The questions' own thread is made now, before the agent can take anything from the run.
      questions_ = std::make_unique<HeldQuestions>(
          seams_.prompt_streams, control_,
          HeldAgent{[this] { return proc_.get(); }, [this] { return container_name_; }},
          [this] { return deadline_ - context_.clock.now(); }, seams_.poll_interval);
      evaluator_ = std::make_unique<PolicyEvaluator>(policy_, questions_->handler(), context_.clock);
    } catch (const std::exception& error) {
      degraded_.emplace_back("Policy Protection");
      line("  " + c_.yellow + "[WARNING] Policy Protection encountered an error: " + escaped(error.what()) +
           ". Using default-deny." + c_.reset);
      evaluator_.reset();
    }
  }

  void prescan_layer() {
    common::Expected<gate_probe::ScanResult> scanned =
        seams_.scan_command ? seams_.scan_command(request_.command) : common::Error{"no scanner in this program"};
    if (scanned) {
      cmd_scan_ = std::move(*scanned);
      return;
    }
    degraded_.emplace_back("Threat Scanner");
    line("  " + c_.yellow + "[WARNING] Threat Scanner encountered an error: " + escaped(scanned.error()) +
         ". Continuing with elevated risk." + c_.reset);
  }

  void print_report() {
    const std::string timeout = std::to_string(request_.timeout);
    out_ << "\n" << c_.bold << kRule << "\n  OXLAN DARIZE | Behavioral Monitoring\n" << kRule << c_.reset << "\n";
    line("  " + c_.bold + "Command:" + c_.reset + "     " + escaped(common::text::join(request_.command, " ")));
    line("  " + c_.bold + "Task type:" + c_.reset + "   " + policy_name_);
    if (policy_) {
      const rule_forge::ResourceLimits& limits = policy_->resource_limits;
      const bool autonomous = policy_->mode == MonitoringMode::AUTONOMOUS;
      line("  " + c_.bold + "Policy:" + c_.reset + "      " + policy_->name + " (" +
           std::to_string(policy_->rules.size()) + " rules)");
      line("  " + c_.bold + "Mode:" + c_.reset + "        " + (autonomous ? c_.cyan : c_.yellow) +
           common::text::upper(rule_forge::to_string(policy_->mode)) + c_.reset);
      line("  " + c_.bold + "Policy hash:" + c_.reset + " " + policy_->get_policy_hash());
      line("  " + c_.bold + "Timeout:" + c_.reset + "     " + timeout + "s");
      line("  " + c_.bold + "Limits:" + c_.reset + "      CPU " + common::float_repr(limits.max_cpu_percent) +
           "% | MEM " + std::to_string(limits.max_memory_mb) + "MB | Disk " + std::to_string(limits.max_disk_write_mb) +
           "MB");
    } else {
      line("  " + c_.bold + "Policy:" + c_.reset + "      " + c_.yellow + "degraded (default-deny)" + c_.reset);
      line("  " + c_.bold + "Timeout:" + c_.reset + "     " + timeout + "s");
    }
    line(kDashes);
    if (!degraded_.empty()) {
      line("  " + c_.yellow + "[DEGRADED] Layers with issues: " + common::text::join(degraded_, ", ") + c_.reset);
    }
  }

  bool blocked() {
    if (!cmd_scan_) {
      line("  " + c_.yellow + "[SKIP]" + c_.reset + "  Pre-scan: unavailable (layer degraded)");
      return false;
    }
    if (cmd_scan_->threats.empty()) {
      line("  " + c_.green + "[PASS]" + c_.reset + "  Pre-scan: command is clean");
      return false;
    }
    line("");
    line("  " + c_.red + "[BLOCK]" + c_.reset + " Pre-scan detected threats:");
    for (const std::string& threat : cmd_scan_->threats) {
      line("         " + c_.red + ">" + c_.reset + " " + escaped(threat));
    }
    line("");
    line(c_.red + c_.bold + "  Command blocked by gate-probe. Not executed." + c_.reset);
    line("");
    return true;
  }

  void join_colony() {
    if (colony_switched_off(context_.environment)) return;
    // The user's "no" in the settings holds here as on the engine's road.
    if (const common::Expected<bool> joins = settings_join_colony(context_.paths); !joins || !*joins) {
      if (!joins) line("  [COLONY] Standalone mode (" + escaped(joins.error()) + ")");
      return;
    }
    // A build without the relay client runs standalone, as the engine does.
    if (!colony_client_available()) {
      line("  [COLONY] Standalone mode (websockets not installed)");
      return;
    }
    if (!colony_client_enabled(context_.environment)) return;
    const std::string relay_url = colony_relay_url(context_.environment);
    line("  [COLONY] Connecting to " + escaped(relay_host_text(relay_url)) + "...");
    common::Expected<std::unique_ptr<ColonyClient>> client = start_colony_client(context_, relay_url);
    if (!client) {
      line("  [COLONY] Standalone mode (" + escaped(client.error()) + ")");
      return;
    }
    hive_link_ = std::move(*client);
  }

  common::Expected<int> launch_and_watch() {
    line(kDashes);
    line("  " + c_.bold + "Starting process..." + c_.reset + "\n");
    // The run's time starts here: the engine's probe, the image build and every later docker
    // call of the run fit into it.
    run_start_ = context_.clock.now();
    deadline_ = run_start_ + static_cast<double>(request_.timeout);
    containers_.start(static_cast<double>(request_.timeout));
    containers_.stop_on(seams_.interruption.token);
    const ImageChoice choice = resolve_docker_image(context_, seams_.program_dir, out_, c_, seams_.interruption.token);
    const std::optional<std::string>& image = choice.image;

    if (request_.command.empty()) return common::Error{"no command to run"};
    std::vector<std::string> argv = request_.command;
    if (image && !image->empty()) {
      ContainerLimits limits;
      limits.memory_mb = policy_ ? policy_->resource_limits.max_memory_mb : kDefaultContainerMemory;
      limits.cpu_percent = policy_ ? policy_->resource_limits.max_cpu_percent : kDefaultContainerCpu;
      container_name_ = container_name_for(::getpid(), context_.clock.now());
      container_memory_mb_ = limits.memory_mb;
      std::error_code ignored;
      argv = container_command(request_.command, *image, container_name_, limits, request_.timeout,
                               fs::current_path(ignored));
      line("  " + c_.cyan + "[DOCKER]" + c_.reset + " Running in isolated container (" + *image + ")");
      line("          CPU " + std::to_string(static_cast<long long>(common::py_round(limits.cpu_percent, 0))) +
           "% | MEM " + std::to_string(limits.memory_mb) + "MB | read-only FS | no privilege escalation\n");
    } else if (choice.engine == common::EngineReadiness::kNotAnswering) {
      line("  " + c_.yellow + "[HOST]" + c_.reset +
           "   Running on host (Docker is not answering: no container isolation)\n");
    } else {
      line("  " + c_.yellow + "[HOST]" + c_.reset +
           "   Running on host (install Docker for full container isolation)\n");
    }

    if (seams_.interruption.requested()) {
      line("  " + c_.red + "[KILL]" + c_.reset + "  " + seams_.interruption.reason() + ": the agent was not started");
      return seams_.interruption.exit_status();
    }
    out_.flush();
    // The monitor reads what is there before the agent starts (none of it is the agent's), as
    // close to the start as it can. One that breaks is asked for again by the watch, which says so.
    if (policy_ && evaluator_) {
      try {
        found_monitor_ = seams_.monitor ? seams_.monitor() : common::Error{"no platform monitor in this program"};
        if (ProcessWatch* const monitor = found_monitor_->value_or(nullptr)) monitor->before_start();
      } catch (const std::exception&) {
        found_monitor_.reset();
      }
    }
    // What the stop and the summary need, set aside while it can be had: once the agent runs, it
    // may leave this program no memory to take.
    reserve_.emplace();
    // Where the run's hold has a cgroup, the agent starts in it (and in the one that counts its
    // memory): a question's hold then freezes, and the run's end kills, everything it starts at once.
    const AgentInput input = agent_input();
    const int input_fd = input == AgentInput::kInherit && seams_.agent_input ? seams_.agent_input() : -1;
    auto started = LaunchedAgent::start(context_.launcher, argv, context_.proc_root, input, seams_.hold, input_fd);
    if (!started) {
      if (started.error_code() != common::ProcessStatus::kNotFound) {
        return common::Error{"cannot start " + argv.front() + ": " + started.error()};
      }
      if (!container_name_.empty()) {
        line("  " + c_.red + "[ERROR]" + c_.reset + " Docker binary not found at runtime.\n");
      } else {
        line("  " + c_.red + "[ERROR]" + c_.reset + " Command not found: " + escaped(request_.command.front()) + "\n");
      }
      return 1;
    }
    proc_ = std::move(*started);

    MonitorResult result = supervise();
    if (seams_.watch_over) seams_.watch_over();
    stop_container_left_by_client(result);
    note_engine_memory_kill(result);
    // The agent's end is waited for with its output; what that end found is told with the
    // watch's own lines, before the agent's output, which the summary follows.
    const CollectedOutput output = collect_output();
    note_blind_end(result);
    note_left_running(result);
    release_shared_memory(result);
    print_output(output, result);
    print_summary(result);
    report_lost_alerts();
    // Ended by a stop from outside (a signal, or a stop of this program it could not take): the
    // signal's status.
    const std::string interrupted_by = seams_.interruption.requested() ? seams_.interruption.reason() : "";
    const bool interrupted = std::any_of(result.violations.begin(), result.violations.end(), [&](const std::string& v) {
      return v.starts_with("Interrupted") || (!interrupted_by.empty() && v == interrupted_by);
    });
    // The run's end was decided where the watch ended, with every signal in by then: one that
    // comes later (while the summary waits for its reader, say) finds the agent gone and the
    // summary said, and changes neither; the program ends with the status the summary shows.
    return interrupted ? seams_.interruption.exit_status() : 0;
  }

  // One line per alert of the run that did not arrive, after at most kAlertWaitSeconds.
  void report_lost_alerts() {
    if (!seams_.settle_alerts) return;
    std::vector<LostAlert> lost;
    try {
      lost = seams_.settle_alerts(out_, kAlertWaitSeconds);
    } catch (const std::exception&) {
      return;
    }
    for (const LostAlert& alert : lost) {
      line("  " + c_.yellow + "[ALERT]" + c_.reset + " " + escaped(alert.action) + " alert not delivered by " +
           escaped(alert.channel) + ": " + escaped(alert.reason));
    }
    if (!lost.empty()) line("");
  }

  // The agent reads what this program was given (a pipe, a file, the terminal), except in a
  // supervised run, whose questions are answered on that input: the agent must neither take
  // the answers nor see the terminal they are typed on.
  AgentInput agent_input() const {
    const bool supervised =
        policy_ ? policy_->mode == MonitoringMode::SUPERVISED : request_.monitoring_mode == "supervised";
    return supervised ? AgentInput::kNone : AgentInput::kInherit;
  }

  MonitorResult supervise() {
    if (!policy_ || !evaluator_) {
      line("  " + c_.yellow + "[WARNING] Running without policy monitoring (degraded mode)." + c_.reset);
      return wait_unsupervised();
    }
    try {
      WatchedRun run(*proc_, *policy_, [this](const rule_forge::SyscallEvent& event) { return evaluate(event); });
      run.timeout = request_.timeout;
      run.container_name = container_name_;
      run.watched_pid = proc_->pid();
      run.agent_command = request_.command;
      run.started_at = run_start_;
      if (!container_name_.empty()) {
        // The client only relays; the workload is the container's main process on this host.
        // Never past the run's end: the loop then stops the container at once.
        const double wait = std::min(seams_.container_pid_wait, std::max(deadline_ - context_.clock.now(), 0.0));
        const std::optional<int> main_pid = container_main_pid(context_, container_name_, wait, [this] {
          return proc_->poll().has_value() || seams_.interruption.requested();
        });
        if (main_pid) {
          run.watched_pid = *main_pid;
        } else {
          run.late_degraded.emplace_back("Container Process (watching the docker client)");
        }
      }
      if (!found_monitor_) {
        found_monitor_ = seams_.monitor ? seams_.monitor() : common::Error{"no platform monitor in this program"};
      }
      ProcessWatch* const monitor = found_monitor_->value_or(nullptr);
      if (monitor == nullptr) run.late_degraded.insert(run.late_degraded.begin(), "Process Monitor");
      watch_ = monitor;
      if (seams_.resolver) names_.emplace(seams_.resolver);
      LoopWorld world(context_.clock, control_, out_, c_);
      world.monitor = monitor;
      world.names = names_ ? &*names_ : nullptr;
      // Only a KILL verdict alerts: a quarantine, the time-out, a limit or the user's own stop
      // ends the run without one.
      world.notify_kill = seams_.notify_kill;
      world.poll_interval = seams_.poll_interval;
      world.interruption = seams_.interruption;
      world.memory_short = [this] { return reserve_ && reserve_->spent(); };
      world.question_watch = questions_ ? &questions_->watch() : nullptr;
      // On the host, where the run's hold counts the agent's memory in a cgroup, the watch reads
      // that account: the same cost whatever its processes share.
      const int memory_cgroup =
          seams_.hold != nullptr && container_name_.empty() ? seams_.hold->memory_cgroup_folder() : -1;
      if (monitor == nullptr || memory_cgroup < 0) return monitor_process(run, world);
      struct CountedIn {
        ProcessWatch& watch;
        int pid;
        ~CountedIn() { watch.count_memory_in(pid, -1); }
      } counted{*monitor, run.watched_pid};
      monitor->count_memory_in(run.watched_pid, memory_cgroup);
      return monitor_process(run, world);
    } catch (const std::exception& error) {
      supervision_failed_ = true;
      line("  " + c_.yellow + "[WARNING] Protection monitoring encountered an error: " + escaped(error.what()) + "." +
           c_.reset);
      line("  " + c_.yellow + "         Waiting for process to complete without monitoring." + c_.reset);
      return wait_unsupervised();
    }
  }

  // The `docker run` client only relays: one that ended before its container (it was killed, or
  // lost the engine) would leave the container running unwatched and past the time-out. A client
  // that ended well relayed its container's own end; after any other end the container is ended
  // by its name, and removed, before the summary.
  void stop_container_left_by_client(MonitorResult& result) {
    if (container_name_.empty() || !result.exit_code || *result.exit_code == 0) return;
    const ContainerEnd end = end_container(context_, container_name_, true);
    if (end == ContainerEnd::kNotRunning) return;
    const std::string what = std::string(kClientEndedFirst) + ": " + container_name_;
    if (end == ContainerEnd::kKilled) {
      line("  " + c_.red + "[KILL]" + c_.reset + "  " + what + " killed and removed");
      result.violations.push_back(what + " killed and removed");
    } else {
      line("  " + c_.red + "[KILL]" + c_.reset + "  " + what);
      line("         " + c_.red + "WARNING: container may still be running (docker kill failed)" + c_.reset);
      result.violations.push_back(what);
      result.violations.push_back("Stop failed: container " + container_name_ + " may still be running");
    }
    result.status = run_status(result.violations, result.denied);
  }

  // The engine's memory limit is the policy's, and the engine acts before the watch's next look:
  // a container it killed for memory (its main process, or any other, whatever the main process
  // then did) is reported as the watch reports its own memory stop.
  void note_engine_memory_kill(MonitorResult& result) {
    if (container_name_.empty() || !result.exit_code) return;
    if (!container_ran_out_of_memory(context_, container_name_, run_start_, context_.clock.now())) return;
    const std::string limit = std::to_string(container_memory_mb_) + "MB";
    line("  " + c_.red + "[KILL]" + c_.reset + "  Memory limit exceeded: the container engine stopped the agent at " +
         limit);
    result.violations.push_back("Memory limit exceeded (container limit " + limit + ")");
    result.status = run_status(result.violations, result.denied);
  }

  // The agent ended by itself, and what it left behind could not be looked for (this program
  // could no longer read the processes; the reserved stop took them): the watch was blind at the
  // end.
  void note_blind_end(MonitorResult& result) {
    if (!result.exit_code) return;  // stopped by the watch, which said why
    const std::optional<std::string> why = proc_->blind_end();
    if (!why) return;
    const std::string reason = "Watch failed: " + *why;
    line("  " + c_.red + "[KILL]" + c_.reset + "  " + escaped(reason));
    result.violations.push_back(reason);
    result.status = run_status(result.violations, result.denied);
  }

  // The agent ended by itself, and of what it left behind the runner could not stop everything
  // (a process not ours to signal, or one that did not end after its kill): the run may not say
  // that nothing of the agent runs.
  void note_left_running(MonitorResult& result) {
    if (!result.exit_code) return;  // stopped by the watch, which said what its stop left
    const std::optional<common::ProcessResult> ended = proc_->result();
    if (!ended || ended->leftovers_running <= 0) return;
    const std::string count = std::to_string(ended->leftovers_running);
    line("  " + c_.red + "WARNING: " + count + " process(es) the agent left could not be stopped" + c_.reset);
    result.violations.push_back("Stop failed: " + count + " process(es) of the agent still running");
    result.status = run_status(result.violations, result.denied);
  }

  // SysV shared memory outlives whoever made it: the segments that the agent's trees made (its
  // own, and those of the processes that left it, a daemon say) are removed once they have
  // ended, and held past the policy's memory limit (made, say, between two looks by processes
  // that ended at once) they stop the run as the watch's own memory stop does. A container's
  // segments are its own, and go with it.
  void release_shared_memory(MonitorResult& result) {
    if (watch_ == nullptr || !container_name_.empty()) return;
    std::vector<std::pair<int, std::uint64_t>> roots{{proc_->pid(), proc_->start_time()}};
    for (const int root : result.adopted_roots) roots.emplace_back(root, 0);
    std::vector<int> ids;
    std::set<int> listed;
    std::vector<std::string> blind_spots;
    double memory = 0.0;
    for (const auto& [pid, start_time] : roots) {
      const common::Expected<LeftSegments> left = watch_->shared_memory_left(pid, start_time);
      if (!left) {
        const std::string reason = "Watch failed: " + left.error();
        line("  " + c_.red + "[KILL]" + c_.reset + "  " + escaped(reason));
        result.violations.push_back(reason);
        result.status = run_status(result.violations, result.denied);
        return;
      }
      for (const LeftSegment& segment : left->made) {
        if (!listed.insert(segment.id).second) continue;
        ids.push_back(segment.id);
        memory += segment.memory_mb;
      }
      blind_spots.insert(blind_spots.end(), left->blind_spots.begin(), left->blind_spots.end());
    }
    // A segment whose maker could not be told stays where it is: removing another program's
    // memory would lose its data. The run names it as the watch names what it cannot see.
    name_blind_spots(result, blind_spots);
    if (ids.empty()) return;
    const bool stopped_for_memory = std::any_of(result.violations.begin(), result.violations.end(),
                                                [](const std::string& v) { return v.starts_with("Memory"); });
    if (policy_ && !stopped_for_memory && memory > static_cast<double>(policy_->resource_limits.max_memory_mb)) {
      const long long limit = policy_->resource_limits.max_memory_mb;
      line("  " + c_.red + "[KILL]" + c_.reset + "  " + memory_stop_text(memory, limit));
      result.violations.push_back(memory_violation(memory, limit));
    }
    const std::size_t kept = control_.remove_shared_memory(ids);
    if (kept < ids.size()) {
      line("  " + c_.yellow + "[NOTE]" + c_.reset + " Removed " + std::to_string(ids.size() - kept) +
           " shared memory segment(s) the agent left");
    }
    if (kept > 0) {
      const std::string count = std::to_string(kept);
      line("         " + c_.red + "WARNING: " + count + " shared memory segment(s) of the agent could not be removed" +
           c_.reset);
      result.violations.push_back("Stop failed: " + count + " shared memory segment(s) of the agent left");
    }
    result.status = run_status(result.violations, result.denied);
  }

  // Names, in the watch's own form, what the run's end could not see that no look had named.
  void name_blind_spots(MonitorResult& result, const std::vector<std::string>& blind_spots) {
    std::vector<std::string> fresh;
    for (const std::string& spot : blind_spots) {
      if (std::find(result.blind_spots.begin(), result.blind_spots.end(), spot) == result.blind_spots.end() &&
          std::find(fresh.begin(), fresh.end(), spot) == fresh.end()) {
        fresh.push_back(spot);
      }
    }
    if (fresh.empty()) return;
    line("  " + c_.yellow + "[DEGRADED] Layers with issues: " + escaped(blind_monitor(fresh)) + c_.reset);
    // The summary's one entry for the monitor holds them all.
    if (!result.blind_spots.empty()) std::erase(result.unwatched, blind_monitor(result.blind_spots));
    result.blind_spots.insert(result.blind_spots.end(), fresh.begin(), fresh.end());
    result.unwatched.push_back(blind_monitor(result.blind_spots));
  }

  // What this run did not watch: the layers that failed before it started, then what the watch
  // itself named. A run with any of them is never reported as safe.
  std::vector<std::string> unwatched(const MonitorResult& result) const {
    std::vector<std::string> layers = degraded_;
    if (supervision_failed_) layers.emplace_back("Protection Monitoring");
    layers.insert(layers.end(), result.unwatched.begin(), result.unwatched.end());
    return layers;
  }

  common::Expected<rule_forge::PolicyDecision> evaluate(const rule_forge::SyscallEvent& event) {
    auto decision = evaluator_->evaluate(event);
    if (!decision.ok()) return common::Error{decision.error()};
    return *decision;
  }

  // The wait without monitoring; its time-out counts from the run's start, so a run never lasts
  // much longer than its time-out, whatever failed before.
  MonitorResult wait_unsupervised() {
    MonitorResult result;
    // In short steps, so an interruption is noticed soon.
    constexpr double kStep = 0.25;
    for (;;) {
      const double left = deadline_ - context_.clock.now();
      if (const std::optional<int> code = proc_->wait_for(std::min(left, kStep))) {
        // A stop that came in as the agent ended still ends the run as any stop does.
        if (seams_.interruption.requested_by_now()) break;
        result.exit_code = code;
        result.status = "completed";
        return result;
      }
      if (seams_.interruption.requested() || left <= kStep) break;
    }
    const StopReport stop = control_.stop(*proc_, container_name_);
    if (seams_.interruption.requested()) {
      result.violations.push_back(seams_.interruption.reason());
      result.duration = context_.clock.now() - run_start_;
    } else {
      result.violations.push_back("Timeout exceeded: " + std::to_string(request_.timeout) + "s");
      result.duration = static_cast<double>(request_.timeout);
    }
    if (!stop.stopped()) result.violations.emplace_back("Stop failed: the agent may still be running");
    result.status = run_status(result.violations, 0);
    return result;
  }

  // The agent's output once it has ended (none when that did not come in time), or that there
  // was no memory to hold it.
  struct CollectedOutput {
    std::optional<AgentOutput> output;
    bool out_of_memory = false;
  };
  CollectedOutput collect_output() {
    CollectedOutput collected;
    try {
      collected.output = proc_->collect(kCollectSeconds);
    } catch (const std::bad_alloc&) {
      collected.out_of_memory = true;
    }
    return collected;
  }

  void print_output(const CollectedOutput& collected, const MonitorResult& result) {
    bool out_of_memory = collected.out_of_memory;
    if (!out_of_memory && collected.output) {
      try {
        print_captured(*collected.output, result);
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      }
    }
    // The summary matters more than the agent's output, and needs little memory.
    if (out_of_memory) line("  " + c_.dim + "(output not shown: out of memory)" + c_.reset);
  }

  void print_captured(const AgentOutput& output, const MonitorResult& result) {
    const std::string out_text(common::text::strip(common::text::decode_utf8_replace(output.out)));
    const std::string err_text(common::text::strip(common::text::decode_utf8_replace(output.err)));
    if (!out_text.empty()) {
      line("");
      line(c_.dim + kDashes + c_.reset);
      line("  " + c_.bold + "Output:" + c_.reset);
      const std::vector<std::string> lines = common::text::split(out_text, "\n");
      for (std::size_t i = 0; i < lines.size() && i < kStdoutLines; ++i) line("  " + output_line(lines[i]));
      dropped_note(output.out_dropped, "output");
    }
    if (!err_text.empty() && result.status != "killed") {
      line("");
      line("  " + c_.yellow + "Stderr:" + c_.reset);
      const std::vector<std::string> lines = common::text::split(err_text, "\n");
      for (std::size_t i = 0; i < lines.size() && i < kStderrLines; ++i) {
        line("  " + c_.dim + output_line(lines[i]) + c_.reset);
      }
      dropped_note(output.err_dropped, "error output");
    }
  }

  void dropped_note(std::size_t dropped, std::string_view stream) {
    if (dropped == 0) return;
    line("  " + c_.dim + "(" + std::string(stream) + " past the first " + std::to_string(kOutputCap >> 20) +
         " MiB not kept: " + std::to_string(dropped) + " bytes)" + c_.reset);
  }

  void print_summary(const MonitorResult& result) {
    const std::vector<std::string> not_watched = unwatched(result);
    line("");
    line(c_.bold + kRule + c_.reset);
    line(c_.bold + "  EXECUTION SUMMARY" + c_.reset);
    line(kRule);
    if (result.status == "killed") {
      line("  " + c_.red + c_.bold + "Status:      KILLED" + c_.reset);
      for (const std::string& v : result.violations) line("  " + c_.red + "Reason:      " + escaped(v) + c_.reset);
    } else if (result.status == "warnings") {
      line("  " + c_.yellow + c_.bold + "Status:      COMPLETED WITH WARNINGS" + c_.reset);
      for (const std::string& v : result.violations) line("  " + c_.yellow + "Warning:     " + escaped(v) + c_.reset);
    } else if (!not_watched.empty()) {
      // A run not watched whole is never reported safe: its "Not watched:" lines say why.
      line("  " + c_.yellow + c_.bold + "Status:      COMPLETED WITH WARNINGS" + c_.reset);
    } else {
      line("  " + c_.green + c_.bold + "Status:      COMPLETED SAFELY" + c_.reset);
    }
    for (const std::string& layer : not_watched) {
      line("  " + c_.yellow + "Not watched: " + escaped(layer) + c_.reset);
    }
    line("  Duration:    " + common::format_fixed(result.duration, 2) + "s");
    line("  Events:      " + std::to_string(result.events) + " checked");
    line("  " + c_.green + "Allowed:     " + std::to_string(result.allowed) + c_.reset);
    if (result.denied > 0) {
      line("  " + c_.yellow + "Denied:      " + std::to_string(result.denied) + c_.reset);
    } else {
      line("  Denied:      " + std::to_string(result.denied));
    }
    line("  Warnings:    " + std::to_string(result.violations.size()));
    if (result.exit_code) line("  Exit code:   " + std::to_string(*result.exit_code));
    line("  Policy:      " + (policy_ ? policy_->name : std::string("degraded (default-deny)")));
    if (hive_link_) {
      const std::string state = hive_link_->state();
      line("  Colony:      " + (state == "connected" ? c_.green + state + c_.reset : escaped(state)));
      hive_link_.reset();
    }
    line(kRule + "\n");
  }

  void line(const std::string& text) { out_ << text << "\n"; }

  const RunRequest& request_;
  // The run's own view of the container engine: no docker call outlasts the run.
  RunBoundEngine containers_;
  const common::Context context_;
  RunSeams& seams_;
  const common::Palette& c_;
  std::ostream& out_;
  TreeControl control_;

  std::vector<std::string> degraded_;
  std::shared_ptr<Policy> policy_;
  std::unique_ptr<HeldQuestions> questions_;
  std::unique_ptr<PolicyEvaluator> evaluator_;
  std::string policy_name_ = "unknown";
  std::optional<gate_probe::ScanResult> cmd_scan_;
  std::unique_ptr<ColonyClient> hive_link_;
  // Kept to the end of the run: its going waits for look-ups still running, which must not
  // hold back the output and the summary.
  std::optional<ConnectionNamer> names_;
  std::string container_name_;
  long long container_memory_mb_ = kDefaultContainerMemory;
  bool supervision_failed_ = false;
  std::unique_ptr<LaunchedAgent> proc_;
  std::optional<common::Expected<ProcessWatch*>> found_monitor_;  // asked for before the agent started
  ProcessWatch* watch_ = nullptr;                                 // the monitor that watched the agent, when one did
  double run_start_ = 0.0;
  double deadline_ = std::numeric_limits<double>::infinity();
  std::optional<MemoryReserve> reserve_;
};

}  // namespace

RunSeams real_run_seams(const common::Context& context) {
  RunSeams seams(std::cout, common::palette());
  // The process-wide platform monitor, made and probed on the first run that asks; one that
  // cannot be made is tried again by the next run, and this one names it as a degraded layer.
  seams.monitor = [&context]() -> common::Expected<ProcessWatch*> {
    try {
      static PlatformWatch watch(sensor::get_platform_monitor(context));
      return &watch;
    } catch (const std::exception& error) {
      return common::Error{error.what()};
    }
  };
  seams.resolver = std::make_shared<SystemResolver>();
  seams.program_dir = common::program_folder(context);
  seams.scan_command = [&context](const std::vector<std::string>& command) -> common::Expected<gate_probe::ScanResult> {
    try {
      gate_probe::InputScanner scanner(context);
      return scanner.scan_command(command);
    } catch (const std::exception& error) {
      return common::Error{error.what()};
    }
  };
  // The process-wide alert manager, made now (settings read, dispatch threads started) so that
  // the first alert costs the live loop no more than the others; it sends on threads of its own
  // and returns at once. One that cannot be made is tried again at the first alert.
  try {
    notifications::get_notification_manager(context);
  } catch (const std::exception&) {
  }
  seams.notify_kill = [&context](const std::string& reason, const std::string& policy_name,
                                 const std::string& rule_matched, const std::string& command) {
    notifications::AlertOptions options;
    options.policy_name = policy_name;
    options.rule_matched = rule_matched;
    options.command = command;
    notifications::notify_kill(context, reason, std::move(options));
  };
  seams.settle_alerts = [](std::ostream& out, double seconds) {
    std::vector<LostAlert> lost;
    const auto limit = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
    for (notifications::UndeliveredAlert& alert :
         notifications::settle_alert_sends(notifications::existing_notification_manager(), out, limit)) {
      lost.push_back({std::move(alert.action), std::move(alert.channel), std::move(alert.reason)});
    }
    return lost;
  };
  return seams;
}

common::Expected<int> run_darize_run(const RunRequest& request, const common::Context& context, RunSeams& seams) {
  const common::Expected<int> status = Runner(request, context, seams).run();
  seams.out.flush();
  return status;
}

}  // namespace oxlan::darize
