/*
 * Turns task records into JSON and statuses into names and back. Both name conversions search one
 * table, so they cannot disagree.
 */
#include "hive_warden/task_records.hpp"

#include <array>
#include <utility>

namespace oxlan::hive_warden {

namespace {

// A status added to the enum needs a row here and a larger array size; without the row it would be
// shown as "PENDING" and its name would not be recognised.
constexpr std::array<std::pair<TaskStatus, std::string_view>, 8> kStatusNames = {{
    {TaskStatus::PENDING, "PENDING"},
    {TaskStatus::SCANNING, "SCANNING"},
    {TaskStatus::RUNNING, "RUNNING"},
    {TaskStatus::COMPLETED, "COMPLETED"},
    {TaskStatus::KILLED, "KILLED"},
    {TaskStatus::QUARANTINED, "QUARANTINED"},
    {TaskStatus::BLOCKED, "BLOCKED"},
    {TaskStatus::ERROR, "ERROR"},
}};

}  // namespace

std::string_view to_string(TaskStatus status) {
  for (const auto& [member, name] : kStatusNames) {
    if (member == status) return name;
  }
  // Reached only by a value without a row, such as a cast from 9.
  return "PENDING";
}

// Letter case counts: "RUNNING" is found, "running" gives std::nullopt.
std::optional<TaskStatus> task_status_from_string(std::string_view name) {
  for (const auto& [member, member_name] : kStatusNames) {
    if (member_name == name) return member;
  }
  return std::nullopt;
}

Json TaskResult::to_dict() const {
  Json dict = Json::object();
  dict["task_id"] = task_id;
  dict["status"] = std::string(to_string(status));
  dict["task_type"] = task_type;
  dict["command"] = command;
  dict["start_time"] = start_time;
  dict["end_time"] = end_time;
  // Copied as stored, not worked out from the two times, so whoever fills the record must set it.
  dict["duration_seconds"] = duration_seconds;
  dict["output"] = output;
  dict["error"] = error;
  dict["threats_detected"] = threats_detected;
  dict["policy_used"] = policy_used;
  dict["cell_id"] = cell_id;
  return dict;
}

}  // namespace oxlan::hive_warden
