/*
 * Samples a process, turns the sample into policy events, has them judged and acts on each verdict
 * at once. poll_once runs this whole path under poll_mutex_, so a direct call and the background
 * loop never overlap. _monitor_loop repeats poll_once and shares thread_running_ and
 * stop_requested_ with start, stop, pause and the destructor; both flags are touched only under
 * thread_mutex_, and waiters sleep on wake_. The counters and _monitoring are atomic and need no
 * lock. The owner's callbacks run inside the poll, on whichever thread is polling.
 */
#include "sensor/sensor_v2.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/py_format.hpp"
#include "common/text.hpp"
#include "sensor/monitor_selection.hpp"

namespace oxlan::sensor {

namespace {

// How long a `docker kill` may take, and how long stop_monitoring waits for the thread.
constexpr std::chrono::seconds kDockerKillLimit{5};
constexpr std::chrono::seconds kStopWaitLimit{5};
// The longest pause honoured between two polls (a larger interval is no different in practice
// and must not overflow the clock arithmetic).
constexpr double kLongestPauseSeconds = 1e6;

// A container name never begins with "-"; such an id would be read by `docker` as an option.
bool usable_container(const std::string& container_id) {
  return !container_id.empty() && container_id.front() != '-';
}

// An empty rule name counts as no rule, so alerts and quarantine reasons fall back to
// "policy_violation" for both.
bool has_text(const std::optional<std::string>& rule) {
  return rule.has_value() && !rule->empty();
}

// Runs a callback of the sensor's owner; what it throws becomes the poll's failure.
template <class Call>
common::Expected<void> guarded(std::string_view what, Call&& call) {
  // What the call returns is dropped; a caller that needs it, such as the quarantine path,
  // captures a variable for it. The second handler takes exceptions that are not std::exception
  // and so carry no text; without it they would escape the watch thread and end the program.
  try {
    call();
  } catch (const std::exception& failure) {
    return common::Error{std::string(what) + " failed: " + failure.what()};
  } catch (...) {
    return common::Error{std::string(what) + " failed"};
  }
  return {};
}

}  // namespace

common::Json ViolationEntry::to_dict() const {
  common::Json out = common::Json::object();
  out["verdict"] = std::string(rule_forge::to_string(verdict));
  out["rule"] = rule ? common::Json(*rule) : common::Json(nullptr);
  out["confidence"] = confidence;
  return out;
}

common::Json PollResult::to_dict() const {
  common::Json out = common::Json::object();
  out["metrics"] = metrics.to_dict();
  out["verdict"] = std::string(rule_forge::to_string(verdict));
  // Set to an array before the loop, so that a poll without violations still gives an empty list
  // under this key; connections and children follow the same pattern.
  out["violations"] = common::Json::array();
  for (const ViolationEntry& entry : violations) out["violations"].push_back(entry.to_dict());
  out["connections"] = common::Json::array();
  for (const NetworkConnection& connection : connections) {
    common::Json item = common::Json::object();
    item["remote_ip"] = connection.remote_ip;
    item["remote_port"] = connection.remote_port;
    item["state"] = connection.state;
    item["pid"] = connection.pid;
    out["connections"].push_back(std::move(item));
  }
  out["children"] = common::Json::array();
  for (const ChildProcess& child : children) {
    common::Json item = common::Json::object();
    item["pid"] = child.pid;
    item["ppid"] = child.ppid;
    item["command"] = child.command;
    out["children"].push_back(std::move(item));
  }
  return out;
}

// Without a `control` the sensor takes the default for the running platform. Members are
// initialised in the order the class declares them, not in the order of this list.
OxlanSensorV2::OxlanSensorV2(PlatformMonitor& platform, const common::Context& context, SensorOptions options,
                             std::unique_ptr<TargetControl> control, Availability availability)
    : poller(platform, context, options.poll_interval),
      poll_interval(options.poll_interval),
      policy(std::move(options.policy)),
      quarantine(std::move(options.quarantine_manager)),
      gate_probe(std::move(options.gate_probe)),
      alerts(options.alerts),
      logger(common::Logger::get("oxlan.sensor")),
      platform(platform),
      context_(context),
      control_(control ? std::move(control) : default_target_control(running_platform(), context)),
      availability_(availability) {
  // Built here and not in the initialiser list because evaluator is declared before context_,
  // whose clock it needs. When it stays null, poll_once still samples but judges nothing.
  if (availability_.rule_forge && policy) {
    evaluator = std::make_unique<rule_forge::PolicyEvaluator>(policy, rule_forge::PromptHandler{}, context_.clock);
  }
  if (platform.level == MonitoringLevel::ENHANCED) {
    OXLAN_LOG(logger, kInfo,
              "Enhanced monitoring (platform-specific): " + common::text::join(platform._capabilities, ", "));
  } else {
    logger.info("Basic monitoring (fallback)");
  }
}

// Unlike stop_monitoring, the join here has no time limit: the thread uses the members, and
// destroying a std::thread that is still joinable would terminate the program. The flag is set
// under the lock so that a pause about to sleep cannot miss the wake-up.
OxlanSensorV2::~OxlanSensorV2() {
  _monitoring = false;
  {
    const std::lock_guard lock(thread_mutex_);
    stop_requested_ = true;
  }
  wake_.notify_all();
  if (_monitor_thread.joinable()) _monitor_thread.join();
}

// Results stand in input order, one per input. If a file cannot be screened, the results gathered
// before it are dropped and only the error is returned.
common::Expected<std::vector<ScanResult>> OxlanSensorV2::pre_scan(const std::vector<std::string>& inputs) {
  std::vector<ScanResult> results;
  if (!gate_probe) return results;
  for (const std::string& input : inputs) {
    if (common::text::starts_with(input, "http://") || common::text::starts_with(input, "https://")) {
      results.push_back(gate_probe->scan_url(input));
      continue;
    }
    // A text with a NUL byte names nothing on disk (the system would read it only up to the NUL).
    std::error_code error;
    // The existence test comes before the command case, and a relative name is looked up in the
    // current directory: "ls" is screened as a file if one of that name lies there, otherwise as a
    // command. With an error code, exists does not throw, so a name too long for the system goes
    // on as a command.
    if (!input.empty() && input.find('\0') == std::string::npos && std::filesystem::exists(input, error)) {
      auto screened = gate_probe->scan_file(input);
      if (!screened)
        return common::Error{"cannot screen " + common::text::escape_control(input) + ": " + screened.error()};
      results.push_back(std::move(*screened));
      continue;
    }
    results.push_back(gate_probe->scan_command(common::text::split(input)));
  }
  return results;
}

// Every event carries the sample's timestamp, not the time of its making. Zero figures give no
// event: 12.34 per cent CPU, no memory and no connections give the single event "cpu_usage:12.3%".
std::vector<SyscallEvent> OxlanSensorV2::_metrics_to_events(const ContainerMetrics& metrics,
                                                            const std::vector<NetworkConnection>& connections) const {
  std::vector<SyscallEvent> events;
  if (!availability_.rule_forge) return events;
  const auto event = [&](SyscallCategory category, std::string target, std::int64_t pid,
                         rule_forge::EventDetails details) {
    SyscallEvent made;
    made.timestamp = metrics.timestamp;
    made.category = category;
    made.target = std::move(target);
    made.pid = pid;
    made.details = std::move(details);
    events.push_back(std::move(made));
  };
  // Each event says what it describes ("action") beside its figures, and a connection names
  // its peer and state, so a reader of the event needs no parsing of its target.
  if (metrics.cpu_percent > 0) {
    event(SyscallCategory::PROCESS_EXEC, "cpu_usage:" + common::format_fixed(metrics.cpu_percent, 1) + "%", metrics.pid,
          {{"cpu_percent", metrics.cpu_percent}, {"action", std::string("cpu_usage")}});
  }
  if (metrics.memory_mb > 0) {
    event(SyscallCategory::MEMORY_MAP, "memory_usage:" + common::format_fixed(metrics.memory_mb, 1) + "MB", metrics.pid,
          {{"memory_mb", metrics.memory_mb}, {"action", std::string("memory_usage")}});
  }
  // A connection that names no owner (pid 0) is charged to the sampled process.
  for (const NetworkConnection& connection : connections) {
    event(SyscallCategory::NET_CONNECT, connection.remote_ip + ":" + std::to_string(connection.remote_port),
          connection.pid != 0 ? connection.pid : metrics.pid,
          {{"remote_ip", connection.remote_ip},
           {"remote_port", static_cast<std::int64_t>(connection.remote_port)},
           {"state", connection.state},
           {"action", std::string("net_connect")}});
  }
  // The count comes from the sample, while the list above was queried separately, so the two can
  // differ. A list of three and a count of 3 give four NET_CONNECT events.
  if (metrics.network_connections > 0) {
    event(SyscallCategory::NET_CONNECT, "active_connections:" + std::to_string(metrics.network_connections),
          metrics.pid,
          {{"count", static_cast<std::int64_t>(metrics.network_connections)},
           {"action", std::string("active_connections")}});
  }
  return events;
}

// The lock is held until the return, through enforcement and callbacks as well. It is not
// recursive, so a callback must not call poll_once on the same sensor. The poll is counted before
// sampling, so failed polls are counted too.
common::Expected<PollResult> OxlanSensorV2::poll_once(int pid, const std::string& container_id) {
  const std::lock_guard poll_lock(poll_mutex_);
  ++total_polls;
  PollResult result;
  try {
    result.metrics = poller.get_metrics(pid, container_id);
  } catch (const std::exception& failure) {
    return common::Error{std::string("sampling failed: ") + failure.what()};
  }
  // Connections and children are reported as far as they can be had; a failing query is no
  // failure of the poll.
  try {
    result.connections = platform.get_network_connections(pid);
  } catch (const std::exception&) {
    result.connections.clear();
  }
  try {
    result.children = platform.get_child_processes(pid);
  } catch (const std::exception&) {
    result.children.clear();
  }
  // With nothing to judge by, the sample is returned as it is and the verdict keeps its default,
  // ALLOW.
  if (!evaluator || !availability_.rule_forge) return result;

  // The loop goes on after a KILL or QUARANTINE, so each event is judged and each such verdict is
  // enforced and counted by itself: total_kills counts verdicts, not processes. Events judged
  // DENY, QUARANTINE, DENY leave the poll at QUARANTINE; KILL followed by QUARANTINE leaves it at
  // QUARANTINE as well.
  for (const SyscallEvent& event : _metrics_to_events(result.metrics, result.connections)) {
    auto judged = evaluator->evaluate(event);
    if (!judged) return common::Error{"evaluation failed: " + judged.error()};
    const PolicyDecision& decision = *judged;
    if (decision.verdict == Verdict::ALLOW) continue;

    ++total_violations;
    // Recorded before the enforcement, and handed to the listener in the same form as it stands in
    // the result.
    const ViolationEntry entry{decision.verdict, decision.rule_matched, decision.confidence};
    result.violations.push_back(entry);
    if (decision.verdict == Verdict::KILL) {
      ++total_kills;
      result.verdict = Verdict::KILL;
      // An enforcement error leaves the poll here: later events are not judged and on_violation is
      // not called for this decision.
      if (auto done = _handle_kill(pid, container_id, decision); !done) return done.take_error();
    } else if (decision.verdict == Verdict::QUARANTINE) {
      ++total_quarantines;
      result.verdict = Verdict::QUARANTINE;
      if (auto done = _handle_quarantine(pid, container_id, decision); !done) return done.take_error();
    } else if (result.verdict != Verdict::KILL && result.verdict != Verdict::QUARANTINE) {
      result.verdict = Verdict::DENY;
    }
    if (on_violation) {
      // Told after the enforcement, so a failing listener never holds back a kill.
      if (auto told = guarded("on_violation callback", [&] { on_violation(pid, container_id, decision, entry); });
          !told) {
        // Only logged, whereas an error from on_kill is returned and fails the poll.
        OXLAN_LOG(logger, kError, told.error());
      }
    }
  }
  return result;
}

// The refusal is tested here as well because `control` may be supplied by the sensor's owner and
// need not test it. Only kPermissionDenied leads to the container engine; a refused pid does not.
common::Expected<void> OxlanSensorV2::_handle_kill(int pid, const std::string& container_id,
                                                   const PolicyDecision& decision) {
  const ControlOutcome outcome =
      refused_target(pid, context_.proc_root) ? ControlOutcome::kRefused : control_->kill_tree(pid);
  if (outcome == ControlOutcome::kPermissionDenied && usable_container(container_id)) {
    // The process is not ours to signal (a container's process of another user): the engine
    // that runs it can end it.
    common::ProcessOptions options;
    // The poll waits for this command while holding poll_mutex_, so the limit also bounds how long
    // other polls are held up by it.
    options.timeout = kDockerKillLimit;
    options.output_cap = 64 * 1024;
    (void)context_.containers.run({"kill", container_id}, options);
  }
  raise_alert("KILLED", pid, container_id, decision);
  if (on_kill) return guarded("on_kill callback", [&] { on_kill(pid, container_id, decision); });
  return {};
}

// An alert that cannot be sent is logged as a warning and does not turn the enforcement into a
// failure. A container id takes the place of the pid in the alert's command text.
void OxlanSensorV2::raise_alert(const char* action, int pid, const std::string& container_id,
                                const PolicyDecision& decision) {
  notifications::Alert alert;
  alert.action = action;
  alert.reason = has_text(decision.rule_matched) ? *decision.rule_matched : "policy_violation";
  alert.policy_name = policy ? policy->name : "";
  alert.rule_matched = decision.rule_matched.value_or("");
  alert.command = container_id.empty() ? "pid " + std::to_string(pid) : "container " + container_id;
  // The manager is looked up inside the guarded call, so an exception from the lookup is caught
  // like one from the sending.
  const auto sent = guarded("alert", [&] {
    notifications::NotificationManager& manager =
        alerts != nullptr ? *alerts : notifications::get_notification_manager(context_);
    manager.send_alert(alert);
  });
  if (!sent) OXLAN_LOG(logger, kWarning, sent.error());
}

// With a holder the target is the container id if there is one, else the pid in decimal: pid 4242
// without a container is held as "4242". For container "web" with a pid that must not be
// signalled, the holder gets "web" and pid 0.
common::Expected<void> OxlanSensorV2::_handle_quarantine(int pid, const std::string& container_id,
                                                         const PolicyDecision& decision) {
  const bool pid_usable = !refused_target(pid, context_.proc_root);
  if (quarantine && availability_.quarantine) {
    // The holder pauses the container, or else the process: it never gets a pid that must not
    // be suspended, and with neither there is nothing to hold.
    if (container_id.empty() && !pid_usable) return {};
    const std::string target = container_id.empty() ? std::to_string(pid) : container_id;
    const std::string reason = has_text(decision.rule_matched) ? *decision.rule_matched : "policy_violation";
    const std::string trigger = has_text(decision.rule_matched) ? *decision.rule_matched : "";
    // Starts as an error, so that success can come only from freeze itself.
    common::Expected<void> held = common::Error{"quarantine holder failed"};
    if (auto called = guarded(
            "quarantine holder",
            [&] { held = quarantine->freeze(target, reason, trigger, decision.confidence, pid_usable ? pid : 0); });
        !called) {
      return called;
    }
    // The holder raises the FROZEN alert itself, and only when its pause took hold.
    return held;
  }
  // Reached without a holder or with the quarantine library switched off. The alert is tied to
  // kDone, so it is not raised for a tree that was not suspended.
  if (pid_usable && control_->stop_tree(pid) == ControlOutcome::kDone)
    raise_alert("FROZEN", pid, container_id, decision);
  return {};
}

common::Expected<void> OxlanSensorV2::start_monitoring(int pid, const std::string& container_id, double timeout) {
  {
    const std::lock_guard lock(thread_mutex_);
    // This test comes before the join below, which waits with the lock held. That cannot deadlock,
    // since the loop takes thread_mutex_ for the last time when it clears the flag. It also turns
    // away a start from the watch's own callbacks, which would otherwise join their own thread.
    if (thread_running_) {
      OXLAN_LOG(logger, kWarning, "Monitoring already running: refused a second start for pid=" + std::to_string(pid));
      return common::Error{"monitoring is already running"};
    }
    // The earlier watch has left its loop: only its thread remains to be collected.
    if (_monitor_thread.joinable()) _monitor_thread.join();
    // Clears the request left by an earlier stop. All three flags are set before the thread
    // exists, so a wait_until_idle right after the start does not take the new watch for a
    // finished one.
    stop_requested_ = false;
    thread_running_ = true;
    _monitoring = true;
    // Said before the watch begins, so its first verdict is never logged ahead of its start.
    OXLAN_LOG(
        logger, kInfo,
        "Monitoring started: pid=" + std::to_string(pid) + " container=" + common::text::escape_control(container_id));
    // std::thread copies its arguments, so the caller's container_id need not outlive this call.
    _monitor_thread = std::thread(&OxlanSensorV2::_monitor_loop, this, pid, container_id, timeout);
  }
  return {};
}

void OxlanSensorV2::stop_monitoring() {
  _monitoring = false;
  bool finished = false;
  {
    std::unique_lock lock(thread_mutex_);
    stop_requested_ = true;
    wake_.notify_all();
    // A callback may call this from the watch thread, which would then wait out the full limit for
    // itself. In that case the request is only left behind, and the loop ends after the current
    // poll.
    const bool own_thread = _monitor_thread.joinable() && _monitor_thread.get_id() == std::this_thread::get_id();
    if (!own_thread) finished = wake_.wait_for(lock, kStopWaitLimit, [this] { return !thread_running_; });
  }
  // Collected here when it has ended; otherwise by the next start or the destructor.
  if (finished) {
    // The lock was released in between and another thread may have started a new watch. Testing
    // thread_running_ again keeps this call from joining that one.
    const std::lock_guard lock(thread_mutex_);
    if (!thread_running_ && _monitor_thread.joinable()) _monitor_thread.join();
  }
  logger.info("Monitoring stopped");
}

// Idle means that the loop has ended; its thread may still have to be joined. A watch that was
// never started counts as idle at once.
bool OxlanSensorV2::wait_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(thread_mutex_);
  return wake_.wait_for(lock, limit, [this] { return !thread_running_; });
}

bool OxlanSensorV2::pause(double seconds) {
  std::unique_lock lock(thread_mutex_);
  // Zero, negative and NaN intervals skip the wait but still report a stop request. The condition
  // given to wait_for covers a request made before the wait as well as stray wake-ups.
  if (seconds > 0) {
    const auto limit = std::chrono::duration<double>(std::min(seconds, kLongestPauseSeconds));
    wake_.wait_for(lock, limit, [this] { return stop_requested_; });
  }
  return stop_requested_;
}

// The timeout is tested only between polls and does not cut a running one short. With quick polls,
// an interval of 1 and a timeout of 2.5, polls begin at about 0, 1 and 2 seconds and the test near
// 3 ends the watch. A timeout of zero or less gives no poll.
void OxlanSensorV2::_monitor_loop(int pid, std::string container_id, double timeout) {
  const double start = context_.clock.monotonic();
  while (_monitoring && context_.clock.monotonic() - start < timeout) {
    {
      const std::lock_guard lock(thread_mutex_);
      if (stop_requested_) break;
    }
    try {
      const auto polled = poll_once(pid, container_id);
      if (!polled) {
        // A failed poll does not end the watch; the next one follows after the usual pause.
        OXLAN_LOG(logger, kError, "Monitor error: " + polled.error());
      } else if (polled->verdict == Verdict::KILL || polled->verdict == Verdict::QUARANTINE) {
        OXLAN_LOG(logger, kWarning,
                  "Monitoring action: " + std::string(rule_forge::to_string(polled->verdict)) +
                      " for pid=" + std::to_string(pid));
        break;
      }
    } catch (const std::exception& failure) {
      OXLAN_LOG(logger, kError, std::string("Monitor error: ") + failure.what());
    }
    if (pause(poll_interval)) break;
  }
  _monitoring = false;
  {
    const std::lock_guard lock(thread_mutex_);
    // Cleared as the last step under the lock, because from here on another thread may join this
    // one and start a new watch. Using wake_ after the unlock is allowed, since the destructor
    // joins this thread before the members go.
    thread_running_ = false;
  }
  wake_.notify_all();
}

// Takes no lock, so a long poll does not hold it up. The counters are read one after another, so
// figures taken during a poll need not belong to the same moment.
common::Json OxlanSensorV2::get_stats() const {
  common::Json out = common::Json::object();
  out["total_polls"] = total_polls.load();
  out["total_violations"] = total_violations.load();
  out["total_kills"] = total_kills.load();
  out["total_quarantines"] = total_quarantines.load();
  out["monitoring"] = _monitoring.load();
  out["monitoring_level"] = std::string(to_string(platform.level));
  out["monitoring_capabilities"] = monitoring_capabilities();
  out["rule_forge"] = availability_.rule_forge;
  out["quarantine"] = availability_.quarantine;
  out["gateprobe"] = availability_.gate_probe;
  out["psutil"] = availability_.psutil;
  return out;
}

}  // namespace oxlan::sensor
