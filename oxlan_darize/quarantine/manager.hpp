#pragma once
// QuarantineManager: holds suspicious containers and processes. `freeze` pauses a target (the
// container through the container engine, a host process as its whole tree), opens a case,
// inspects the target into a forensic snapshot, scores it and decides at once to kill it,
// release it or hold it for an operator. Held cases end by an operator's decision, the hold
// time-out sweep or eviction; every closed case goes to the history and one archive file.
// Not thread-safe: one caller at a time (the sensor's adapter serializes its calls).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "notifications/manager.hpp"
#include "proc_control/process_tree.hpp"
#include "proc_info/process_info.hpp"
#include "quarantine/records.hpp"
#include "quarantine/risk_scorer.hpp"
#include "sensor/platform_monitor.hpp"

namespace oxlan::quarantine {

struct QuarantineOptions {
  double hold_timeout = 300.0;                   // seconds a held case may wait for a decision
  std::optional<std::filesystem::path> log_dir;  // none: the context's ~/.oxlan/quarantine
  // Where the FROZEN and KILLED alerts go; none: the process-wide manager over the context,
  // reached only when an alert is raised.
  notifications::NotificationManager* alerts = nullptr;
  // The monitor that reads a held process's connections, open files and children; none: a
  // monitor for the running system over the context, made on the first inspection that needs it.
  std::shared_ptr<sensor::PlatformMonitor> monitor;
  // The facts of one host process; none: the running system's facility over the context.
  std::shared_ptr<proc_info::ProcessInfo> process_info;
};

// What an attempt to pause, resume or kill a target came to.
enum class ContainmentOutcome {
  kDone,      // it took effect
  kAbsent,    // nothing was there to act on (no such container, no pid, the process is gone)
  kResisted,  // the target is there and the action did not take effect
};

// What this manager did to a case's target, so resume and kill undo exactly that. Two cases
// on one target share it: what another open case still holds is not resumed.
struct TargetHold {
  std::string container;  // the container the pause named
  bool container_paused = false;
  std::uint64_t root_start = 0;  // start time of the process seen at the pause (0: none)
  std::vector<proc_control::FrozenProcess> frozen;
};

struct QuarantineCounters {
  std::int64_t total_quarantined = 0;
  std::int64_t total_killed = 0;
  std::int64_t total_released = 0;
  std::int64_t total_auto_decisions = 0;
  std::int64_t false_positives = 0;
  std::int64_t containment_failures = 0;
};

class QuarantineManager {
 public:
  static constexpr double AUTO_KILL_THRESHOLD = 0.8;
  static constexpr double AUTO_RELEASE_THRESHOLD = 0.2;
  static constexpr std::size_t MAX_QUARANTINED = 50;
  static constexpr std::size_t kHistoryLimit = 500;
  // How long one `docker` call may take.
  static constexpr double kDockerTimeoutSeconds = 5.0;

  // Makes nothing outside itself: no folder, no file, no thread.
  explicit QuarantineManager(const common::Context& context, QuarantineOptions options = {});
  ~QuarantineManager();
  QuarantineManager(const QuarantineManager&) = delete;
  QuarantineManager& operator=(const QuarantineManager&) = delete;

  // Pauses the target, opens its case, inspects and decides. `container_id` names a container,
  // or is the decimal pid of a bare host process; `pid` is the host process (0: none known).
  // Answers the case itself (shared with the table), whatever became of it.
  std::shared_ptr<QuarantineEntry> freeze(const std::string& container_id, const std::string& reason,
                                          const std::string& trigger_rule = "", double trigger_confidence = 0.5,
                                          int pid = 0);
  // A fresh snapshot of an open case, scored and attached; an error for an unknown id.
  common::Expected<ForensicSnapshot> inspect(const std::string& quarantine_id, const std::string& reason = "",
                                             const std::string& trigger_rule = "", double trigger_confidence = 0.5);
  // Kills at a score of AUTO_KILL_THRESHOLD or more, releases at AUTO_RELEASE_THRESHOLD or
  // less, holds otherwise, and always holds a case about which the inspection learned nothing.
  void _auto_decide(const std::string& quarantine_id);

  // An operator's decision. True when the case was open and is now closed; false for an
  // unknown id and for a target that resisted (the case then stays open, marked with it).
  bool manual_kill(const std::string& quarantine_id, const std::string& operator_name = std::string(kDefaultOperator));
  bool manual_release(const std::string& quarantine_id,
                      const std::string& operator_name = std::string(kDefaultOperator));

  // How an ending treats a target that resisted: keep the case open, or close it anyway (the
  // eviction, which must make room).
  enum class Closing { kUnlessResisted, kAlways };
  // Kills the target and closes the case; true when the case was closed.
  bool _kill(const std::string& quarantine_id, const std::string& reason, Closing closing = Closing::kUnlessResisted);
  // Resumes what the pause stopped and closes the case; true when the case was closed.
  bool _release(const std::string& quarantine_id, const std::string& reason);
  // Closes a case: history, out of the table, one archive file.
  void _archive(const QuarantineEntry& entry);

  // Kills every held case that waited longer than its hold time (and retries expired cases
  // whose kill was resisted); answers their ids in table order.
  std::vector<std::string> check_timeouts();

  // "active_quarantines", the six counters and "false_positive_rate", in that order.
  common::Json get_stats() const;

  // Whether the `docker` command line is there (asked anew every time).
  bool _docker_available() const;
  // Containment of one target; `hold` records what was done so it can be undone.
  ContainmentOutcome _pause_container(const std::string& container_id, int pid, TargetHold& hold);
  ContainmentOutcome _unpause_container(const std::string& container_id, int pid, TargetHold& hold);
  ContainmentOutcome _kill_container(const std::string& container_id, int pid, TargetHold& hold);
  // Fills the snapshot's process facts and evidence; `inspection_effective` tells whether any
  // road reached the target.
  ForensicSnapshot& _collect_process_info(ForensicSnapshot& snapshot, const std::string& container_id, int pid,
                                          const TargetHold& hold);

  // The open cases in the order they were opened.
  const std::vector<std::shared_ptr<QuarantineEntry>>& entries() const { return entries_; }
  std::shared_ptr<QuarantineEntry> find(const std::string& quarantine_id) const;
  // Dictionary forms of closed cases, oldest first, at most kHistoryLimit.
  const std::deque<common::Json>& history() const { return history_; }
  const QuarantineCounters& counters() const { return counters_; }

  const RiskScorer scorer;
  const double hold_timeout;
  const std::filesystem::path log_dir;
  const common::Logger& logger;

 private:
  std::string new_quarantine_id(const std::string& container_id) const;
  // A FROZEN or KILLED alert about `container_id`; its failures never reach the quarantine.
  void alert(const char* action, const std::string& reason, const std::string& rule,
             const std::string& container_id) const;
  // Container road: docker SUBCOMMAND -- ID; nullopt when the road does not apply.
  std::optional<ContainmentOutcome> docker_road(std::string_view subcommand, const std::string& container_id, int pid);
  // Whether an open case other than the one holding `hold` has `container` paused, or has
  // `member` stopped.
  bool held_elsewhere(const TargetHold& hold, const std::string& container) const;
  bool held_elsewhere(const TargetHold& hold, const proc_control::FrozenProcess& member) const;
  sensor::PlatformMonitor* monitor();
  void gather_evidence(ForensicSnapshot& snapshot, int pid);

  common::Context context_;
  notifications::NotificationManager* alerts_;
  std::shared_ptr<sensor::PlatformMonitor> monitor_;
  std::shared_ptr<proc_info::ProcessInfo> process_info_;
  std::vector<std::shared_ptr<QuarantineEntry>> entries_;
  std::map<std::string, TargetHold> holds_;
  std::deque<common::Json> history_;
  QuarantineCounters counters_;
};

// Whether `container_id` names a bare host process rather than a container: the decimal text
// of `pid`, or any short run of digits (a process id, never a container's 12 or 64 hex digits).
bool names_bare_process(std::string_view container_id, int pid);
// Whether `container_id` is a name or id the container engine could hold ([A-Za-z0-9][A-Za-z0-9_.-]*).
bool plausible_container_id(std::string_view container_id);

}  // namespace oxlan::quarantine
