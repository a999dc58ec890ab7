#pragma once
// OxlanSensorV2: watches one process (or the host process of one container) for one policy.
// A poll takes a metrics sample, turns it and the live connections into policy events, judges
// each one and acts at once on KILL (the whole process tree) and QUARANTINE (the quarantine
// holder, else the tree is suspended); a background thread can repeat polls for a bounded
// time. The input scanner and quarantine holder are optional collaborators.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "gate_probe/scanner.hpp"
#include "notifications/manager.hpp"
#include "rule_forge/evaluator.hpp"
#include "rule_forge/model.hpp"
#include "sensor/monitor_records.hpp"
#include "sensor/platform_monitor.hpp"
#include "sensor/proc_poller.hpp"
#include "sensor/target_control.hpp"

namespace oxlan::sensor {

// Which optional libraries this build holds. Every build holds the policy and input screening
// libraries and the quarantine library (its holder is handed in by whoever builds the sensor).
inline constexpr bool RULE_FORGE_AVAILABLE = true;
inline constexpr bool QUARANTINE_AVAILABLE = true;
inline constexpr bool GATEPROBE_AVAILABLE = true;

using rule_forge::Policy;
using rule_forge::PolicyDecision;
using rule_forge::SyscallCategory;
using rule_forge::SyscallEvent;
using rule_forge::Verdict;

using gate_probe::InputScanner;
using gate_probe::ScanResult;

// What the sensor hands a suspicious target to. The quarantine library plugs in through an
// adapter; a failure of freeze reaches the poll that asked for it. The holder raises the FROZEN
// alert of its own pause (the sensor raises it only when it suspends the tree itself).
class QuarantineHolder {
 public:
  virtual ~QuarantineHolder() = default;
  // `target_id` is the container, or the process id in decimal when there is no container.
  virtual common::Expected<void> freeze(const std::string& target_id, const std::string& reason,
                                        const std::string& trigger_rule, double trigger_confidence, int pid) = 0;
};

// The four flags that get_stats reports. Normally the build's; tests may set them to walk the
// roads of a build without one of the libraries.
struct Availability {
  bool rule_forge = RULE_FORGE_AVAILABLE;
  bool quarantine = QUARANTINE_AVAILABLE;
  bool gate_probe = GATEPROBE_AVAILABLE;
  bool psutil = PSUTIL_AVAILABLE;
};

// One decision that was not ALLOW.
struct ViolationEntry {
  Verdict verdict = Verdict::DENY;
  std::optional<std::string> rule;
  double confidence = 1.0;

  // "verdict" (member name), "rule" (text or null), "confidence".
  common::Json to_dict() const;
};

// Everything one poll saw and decided.
struct PollResult {
  ContainerMetrics metrics;
  Verdict verdict = Verdict::ALLOW;  // ALLOW, DENY, or the latest KILL / QUARANTINE
  std::vector<ViolationEntry> violations;
  std::vector<NetworkConnection> connections;
  std::vector<ChildProcess> children;

  // "metrics", "verdict", "violations", "connections", "children", in that order.
  common::Json to_dict() const;
};

struct SensorOptions {
  std::shared_ptr<Policy> policy;                        // none: every poll answers ALLOW
  std::shared_ptr<QuarantineHolder> quarantine_manager;  // none: QUARANTINE suspends the tree
  std::shared_ptr<InputScanner> gate_probe;              // none: pre_scan answers an empty list
  double poll_interval = 1.0;                            // seconds between background polls
  // Where the KILLED alerts and the FROZEN alerts of the sensor's own suspend go; none: the
  // process-wide manager over the context.
  notifications::NotificationManager* alerts = nullptr;
};

class OxlanSensorV2 {
 public:
  using KillCallback = std::function<void(int pid, const std::string& container_id, const PolicyDecision& decision)>;
  using ViolationCallback = std::function<void(int pid, const std::string& container_id, const PolicyDecision& decision,
                                               const ViolationEntry& entry)>;

  // `platform` outlives the sensor. The context's clock stamps samples and times the watch, its
  // container engine stops containers; `control` ends and suspends processes (default: the
  // running system's, over the context's /proc root).
  OxlanSensorV2(PlatformMonitor& platform, const common::Context& context, SensorOptions options = {},
                std::unique_ptr<TargetControl> control = nullptr, Availability availability = {});
  // Stops a running watch and waits for its thread (so a sensor is never destroyed from its
  // own callbacks).
  ~OxlanSensorV2();
  OxlanSensorV2(const OxlanSensorV2&) = delete;
  OxlanSensorV2& operator=(const OxlanSensorV2&) = delete;

  MonitoringLevel monitoring_level() const { return platform.level; }
  // A copy of the monitor's capability names.
  std::vector<std::string> monitoring_capabilities() const { return platform._capabilities; }

  // Screens each input in order: "http://" and "https://" texts as URLs, names of existing
  // files or folders as files, anything else as a command (split at white space). An empty
  // list without a scanner; a screen that fails fails the whole call.
  common::Expected<std::vector<ScanResult>> pre_scan(const std::vector<std::string>& inputs);

  // One look at `pid` (in container `container_id`, or "" on the host): sample, judge, act.
  // Fails when the evaluation or an enforcement (a callback, the quarantine holder) fails;
  // what was counted and enforced before stays.
  common::Expected<PollResult> poll_once(int pid, const std::string& container_id = "");

  // Polls `pid` on a thread of its own every poll_interval seconds until a poll kills or
  // quarantines it, `timeout` seconds have passed or stop_monitoring is called. Refused while
  // an earlier watch of this sensor is still running.
  common::Expected<void> start_monitoring(int pid, const std::string& container_id = "", double timeout = 60.0);
  // Ends the watch: the thread leaves its pause at once; waits for it at most 5 seconds (a poll
  // waiting for a person's answer can hold it longer; it then ends without polling again).
  void stop_monitoring();
  // Waits up to `limit` for a watch to end by itself; true when none is running.
  bool wait_until_idle(std::chrono::milliseconds limit);

  // The events of one sample, in order: CPU, memory, one per connection, connection count.
  std::vector<SyscallEvent> _metrics_to_events(const ContainerMetrics& metrics,
                                               const std::vector<NetworkConnection>& connections = {}) const;
  // Ends the whole tree of `pid` (or, when it may not be signalled, its container), then calls
  // on_kill. Never signals pid <= 1, this program or its ancestors.
  common::Expected<void> _handle_kill(int pid, const std::string& container_id, const PolicyDecision& decision);
  // Hands the target to the quarantine holder, or suspends the whole tree of `pid`.
  common::Expected<void> _handle_quarantine(int pid, const std::string& container_id, const PolicyDecision& decision);

  // Eleven entries: the four counters, "monitoring", "monitoring_level",
  // "monitoring_capabilities" and the flags "rule_forge", "quarantine", "gateprobe", "psutil".
  common::Json get_stats() const;

  // Set these before polling or starting a watch.
  KillCallback on_kill;
  ViolationCallback on_violation;

  ProcPoller poller;
  const double poll_interval;
  const std::shared_ptr<Policy> policy;
  std::unique_ptr<rule_forge::PolicyEvaluator> evaluator;  // none without a policy
  const std::shared_ptr<QuarantineHolder> quarantine;
  const std::shared_ptr<InputScanner> gate_probe;
  notifications::NotificationManager* const alerts;
  const common::Logger& logger;
  PlatformMonitor& platform;

  std::atomic<std::int64_t> total_polls{0};
  std::atomic<std::int64_t> total_violations{0};
  std::atomic<std::int64_t> total_kills{0};
  std::atomic<std::int64_t> total_quarantines{0};
  std::atomic<bool> _monitoring{false};

 private:
  // A KILLED or FROZEN alert for what was just enforced; it never waits for the network.
  void raise_alert(const char* action, int pid, const std::string& container_id, const PolicyDecision& decision);
  void _monitor_loop(int pid, std::string container_id, double timeout);
  // Waits up to `seconds` or until stop_monitoring; true when stopped.
  bool pause(double seconds);

  common::Context context_;
  std::unique_ptr<TargetControl> control_;
  Availability availability_;

  std::mutex poll_mutex_;  // one poll at a time, whichever thread asks
  std::mutex thread_mutex_;
  std::condition_variable wake_;
  bool stop_requested_ = false;  // under thread_mutex_
  bool thread_running_ = false;  // under thread_mutex_
  std::thread _monitor_thread;
};

}  // namespace oxlan::sensor
