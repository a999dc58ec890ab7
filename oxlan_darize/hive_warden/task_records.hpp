#pragma once
// The status and outcome record of one orchestrated task.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

namespace oxlan::hive_warden {

using common::Json;

// The life states of one task, shown and stored by member name.
enum class TaskStatus : int {
  PENDING = 1,
  SCANNING = 2,
  RUNNING = 3,
  COMPLETED = 4,
  KILLED = 5,
  QUARANTINED = 6,  // reserved for a task held by the quarantine; never set by the orchestrator
  BLOCKED = 7,
  ERROR = 8,
};

// "PENDING" ... "ERROR".
std::string_view to_string(TaskStatus status);
// The member of that exact name; std::nullopt otherwise.
std::optional<TaskStatus> task_status_from_string(std::string_view name);

// What became of one task. A plain value: every record has its own lists.
struct TaskResult {
  std::string task_id;
  TaskStatus status = TaskStatus::PENDING;
  std::string task_type;
  std::vector<std::string> command;
  double start_time = 0.0;  // epoch seconds
  double end_time = 0.0;
  double duration_seconds = 0.0;
  std::string output;  // at most the first 10000 characters of standard output
  std::string error;   // at most the first 5000 characters of standard error, or why it failed
  std::vector<std::string> threats_detected;
  std::string policy_used;
  std::string cell_id;

  // The twelve fields in field order, "status" by member name; a copy.
  Json to_dict() const;
};

}  // namespace oxlan::hive_warden
