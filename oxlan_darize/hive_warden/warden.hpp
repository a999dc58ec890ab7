#pragma once
// HiveWarden: the task orchestrator of one colony node. It runs one command at a time through
// every defence layer it holds (input screening and the signature memory may block it), records
// the policy of its task type, runs it as a child in a private folder under a time-out (in a
// cgroup of its own where the machine allows one, so that nothing of it outlives the program),
// turns a task killed at its time-out into a colony threat record (logged, never sent), and
// keeps its tasks and counters in memory. Reports through the logger "oxlan.manager"; prints nothing.
// Not thread-safe: one call at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "hive_warden/layers.hpp"
#include "hive_warden/task_records.hpp"

namespace oxlan::hive_warden {

class HiveWarden {
 public:
  static constexpr std::size_t kHistoryLimit = 1000;
  static constexpr std::size_t kOutputChars = 10000;
  static constexpr std::size_t kErrorChars = 5000;
  static constexpr double kDefaultTimeout = 30.0;
  static constexpr double kThreatSeverity = 0.8;
  static constexpr std::size_t kFeatureCount = 15;
  // Kill reasons carry at most this many findings.
  static constexpr std::size_t kReasonFindings = 3;

  // Builds every layer `layers` offers. An empty node id draws "oxlan_" and 8 hex digits; a
  // config that is not a non-empty object becomes an empty one (kept for the caller, not read).
  HiveWarden(const common::Context& context, Layers layers, std::string node_id = {},
             common::Json config = common::Json::object());
  // With every layer this build has.
  explicit HiveWarden(const common::Context& context, std::string node_id = {},
                      common::Json config = common::Json::object());

  HiveWarden(const HiveWarden&) = delete;
  HiveWarden& operator=(const HiveWarden&) = delete;
  ~HiveWarden();

  // Runs one task to its final status (COMPLETED, KILLED, BLOCKED or ERROR) and files it. An
  // absent or empty task type is detected from the command; `allowed_domains` is not read.
  TaskResult run_task(const std::vector<std::string>& command, const std::optional<std::string>& task_type = {},
                      double timeout = kDefaultTimeout,
                      const std::optional<std::vector<std::string>>& allowed_domains = {});

  // A stop requested on `stop` (a signal to this program) ends the running task, with everything
  // it started, as its time-out would, and a task asked for after it does not start: either is
  // KILLED, "Interrupted", and is no threat (no colony record is made of it).
  void stop_on(std::stop_token stop) { stop_ = std::move(stop); }

  // {"name", "hash", "rules"} of every registered policy, in registry order.
  std::vector<common::Json> get_policies() const;

  // "node_id", the four counters, "active_policies", "threat_signatures", "quarantine_active",
  // "components" (seven truth values) and "anomaly_detection"; a new map each call.
  common::Json get_stats() const;

  // Logs one line per layer, present or missing, in the report's order.
  void log_components() const;

  // Makes, logs and drops the colony threat record of a killed task (nothing without gossip).
  common::Expected<void> broadcast_threat(const TaskResult& result);
  // Files a finished task: its map form in the history (the oldest goes past 1000), the
  // record under its id.
  void archive_task(const TaskResult& result);

  const std::string& node_id() const { return node_id_; }
  const common::Json& config() const { return config_; }
  const std::unordered_map<std::string, TaskResult>& tasks() const { return tasks_; }
  const std::deque<common::Json>& task_history() const { return task_history_; }
  std::int64_t total_tasks() const { return total_tasks_; }
  std::int64_t total_safe() const { return total_safe_; }
  std::int64_t total_blocked() const { return total_blocked_; }
  std::int64_t total_killed() const { return total_killed_; }

  bool has_gate_probe() const { return gate_probe_ != nullptr; }
  bool has_threat_db() const { return threat_db_ != nullptr; }
  bool has_quarantine() const { return quarantine_ != nullptr; }
  bool has_gossip() const { return gossip_ != nullptr; }
  bool has_oddity_watch() const { return oddity_watch_ != nullptr; }

 private:
  struct TaskRun;

  bool screen_inputs(TaskRun& run);
  bool match_signatures(TaskRun& run);
  void look_up_policy(TaskRun& run);
  void run_child(TaskRun& run, double timeout);
  TaskResult finish_blocked(TaskRun& run);

  common::Context context_;  // a copy: its pieces outlive the orchestrator, the bundle need not
  Layers layers_;
  std::string node_id_;
  common::Json config_;
  const common::Logger& logger_;
  std::unique_ptr<InputScreen> gate_probe_;
  std::unique_ptr<SignatureMemory> threat_db_;
  std::unique_ptr<ReportingLayer> quarantine_;
  std::unique_ptr<ThreatGossip> gossip_;
  std::unique_ptr<ReportingLayer> oddity_watch_;
  std::unordered_map<std::string, TaskResult> tasks_;
  std::deque<common::Json> task_history_;
  std::int64_t total_tasks_ = 0;
  std::int64_t total_safe_ = 0;
  std::int64_t total_blocked_ = 0;
  std::int64_t total_killed_ = 0;
  std::stop_token stop_;
};

}  // namespace oxlan::hive_warden
