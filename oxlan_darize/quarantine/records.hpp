#pragma once
// The quarantine's vocabulary: the stage of a case, the decision taken on it, the forensic
// snapshot of a held target and the case record, with their dictionary forms (what the
// history keeps and the archive files hold).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"
#include "proc_info/process_info.hpp"

namespace oxlan::quarantine {

// Whether this build has the process-information facility (facts of a single host process).
inline constexpr bool PROCESS_INFO_AVAILABLE = proc_info::kProcessInfoAvailable;

// The operator named by a manual decision that names none.
inline constexpr std::string_view kDefaultOperator = "operator";

// The stage of a case; stored and shown by member name.
enum class QuarantineState { FROZEN = 1, INSPECTING, AWAITING_DECISION, RELEASED, KILLED, EXPIRED };
// The decision taken on a case; stored and shown by member name.
enum class QuarantineDecision {
  AUTO_KILL = 1,
  AUTO_RELEASE,
  HOLD_FOR_REVIEW,
  MANUAL_KILL,
  MANUAL_RELEASE,
  TIMEOUT_KILL
};

std::string_view to_string(QuarantineState state);
std::optional<QuarantineState> quarantine_state_from_string(std::string_view name);
std::string_view to_string(QuarantineDecision decision);
std::optional<QuarantineDecision> quarantine_decision_from_string(std::string_view name);

// One network connection of a held target: written as the triple [address, port, state].
struct ConnectionItem {
  std::string address;
  int port = 0;
  std::string state;
  bool operator==(const ConnectionItem&) const = default;
};

// What was found about a held target. Times are epoch seconds; `timestamp` is stamped by
// whoever makes the snapshot from its clock.
struct ForensicSnapshot {
  std::string snapshot_id;
  std::string container_id;
  double timestamp = 0.0;
  int pid = 0;
  std::string process_name;
  std::string command_line;
  std::string user;
  double cpu_percent = 0.0;
  double memory_mb = 0.0;  // megabytes on every road
  double uptime_seconds = 0.0;
  std::vector<std::string> open_files;
  std::vector<std::string> modified_files;
  std::vector<std::string> temp_files;
  std::vector<ConnectionItem> active_connections;
  std::vector<std::string> dns_queries;
  std::int64_t bytes_sent = 0;
  std::int64_t bytes_received = 0;
  std::vector<std::string> recent_syscalls;
  std::vector<std::string> suspicious_syscalls;
  std::int64_t total_syscall_count = 0;
  std::string trigger_reason;
  std::string trigger_rule;
  double trigger_confidence = 0.0;
  double risk_score = 0.0;
  std::vector<std::string> risk_factors;
  bool inspection_effective = true;

  // The 26 fields in field order; a deep copy.
  common::Json to_dict() const;
  // to_dict as JSON text: two-space indent, ASCII only, no final line break.
  std::string to_json() const;
};

// One quarantine case. The manager and whoever `freeze` answered share the same record.
struct QuarantineEntry {
  std::string quarantine_id;
  std::string container_id;
  QuarantineState state = QuarantineState::FROZEN;
  std::optional<QuarantineDecision> decision;
  std::optional<ForensicSnapshot> snapshot;
  double created_at = 0.0;
  std::optional<double> decided_at;
  std::string decided_by;
  double hold_timeout_seconds = 300.0;
  bool containment_effective = true;
  int pid = 0;

  // Not part of the dictionary form: why the last ending of this case did not close it (a
  // kill or resume that a target still there resisted); empty otherwise.
  std::string failure;

  // The 11 fields in field order, "state" and "decision" by member name (decision null when
  // none), the snapshot's dictionary form or null; a deep copy.
  common::Json to_dict() const;
};

// The stored text of a dictionary form: two-space indent, ASCII only, no final line break.
std::string stored_text(const common::Json& dictionary);

}  // namespace oxlan::quarantine
