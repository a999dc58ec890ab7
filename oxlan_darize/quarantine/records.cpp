/*
 * Turns quarantine states, decisions, snapshots and cases into names and JSON. One table per enum
 * serves both directions, from member to name and back. A case's dictionary embeds that of its
 * snapshot, and stored_text renders it as the text the manager archives. Names and keys are
 * therefore part of the stored files, and changing one changes what readers of those files find.
 */
#include "quarantine/records.hpp"

#include <array>
#include <utility>

namespace oxlan::quarantine {

namespace {

// A new state needs a row here and a larger array size; without its row it would be written as "?"
// and could not be read back.
constexpr std::array<std::pair<QuarantineState, std::string_view>, 6> kStateNames{{
    {QuarantineState::FROZEN, "FROZEN"},
    {QuarantineState::INSPECTING, "INSPECTING"},
    {QuarantineState::AWAITING_DECISION, "AWAITING_DECISION"},
    {QuarantineState::RELEASED, "RELEASED"},
    {QuarantineState::KILLED, "KILLED"},
    {QuarantineState::EXPIRED, "EXPIRED"},
}};

constexpr std::array<std::pair<QuarantineDecision, std::string_view>, 6> kDecisionNames{{
    {QuarantineDecision::AUTO_KILL, "AUTO_KILL"},
    {QuarantineDecision::AUTO_RELEASE, "AUTO_RELEASE"},
    {QuarantineDecision::HOLD_FOR_REVIEW, "HOLD_FOR_REVIEW"},
    {QuarantineDecision::MANUAL_KILL, "MANUAL_KILL"},
    {QuarantineDecision::MANUAL_RELEASE, "MANUAL_RELEASE"},
    {QuarantineDecision::TIMEOUT_KILL, "TIMEOUT_KILL"},
}};

// Shared by both enums; the member type and table length are deduced from the table passed in. A
// value without a row gives "?" instead of an error, so logging and archiving can go on.
template <class Enum, std::size_t N>
std::string_view name_of(const std::array<std::pair<Enum, std::string_view>, N>& names, Enum value) {
  for (const auto& [member, name] : names) {
    if (member == value) return name;
  }
  return "?";
}

// The match is exact, including case: "KILLED" finds its member, while "killed" and "?" give
// nullopt.
template <class Enum, std::size_t N>
std::optional<Enum> member_of(const std::array<std::pair<Enum, std::string_view>, N>& names, std::string_view text) {
  for (const auto& [member, name] : names) {
    if (name == text) return member;
  }
  return std::nullopt;
}

// Starts from an explicit array so that an empty list is stored as [] and not as null.
common::Json text_list(const std::vector<std::string>& items) {
  common::Json list = common::Json::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

}  // namespace

std::string_view to_string(QuarantineState state) {
  return name_of(kStateNames, state);
}
std::optional<QuarantineState> quarantine_state_from_string(std::string_view name) {
  return member_of(kStateNames, name);
}
std::string_view to_string(QuarantineDecision decision) {
  return name_of(kDecisionNames, decision);
}
std::optional<QuarantineDecision> quarantine_decision_from_string(std::string_view name) {
  return member_of(kDecisionNames, name);
}

common::Json ForensicSnapshot::to_dict() const {
  common::Json connections = common::Json::array();
  for (const ConnectionItem& item : active_connections) {
    // Each connection becomes an array of address, port and state without keys, so the order of
    // the three carries the meaning.
    connections.push_back(common::Json::array({item.address, item.port, item.state}));
  }
  common::Json out = common::Json::object();
  out["snapshot_id"] = snapshot_id;
  out["container_id"] = container_id;
  out["timestamp"] = timestamp;
  out["pid"] = pid;
  out["process_name"] = process_name;
  out["command_line"] = command_line;
  out["user"] = user;
  out["cpu_percent"] = cpu_percent;
  out["memory_mb"] = memory_mb;
  out["uptime_seconds"] = uptime_seconds;
  out["open_files"] = text_list(open_files);
  out["modified_files"] = text_list(modified_files);
  out["temp_files"] = text_list(temp_files);
  out["active_connections"] = std::move(connections);
  out["dns_queries"] = text_list(dns_queries);
  out["bytes_sent"] = bytes_sent;
  out["bytes_received"] = bytes_received;
  out["recent_syscalls"] = text_list(recent_syscalls);
  out["suspicious_syscalls"] = text_list(suspicious_syscalls);
  out["total_syscall_count"] = total_syscall_count;
  out["trigger_reason"] = trigger_reason;
  out["trigger_rule"] = trigger_rule;
  out["trigger_confidence"] = trigger_confidence;
  out["risk_score"] = risk_score;
  out["risk_factors"] = text_list(risk_factors);
  out["inspection_effective"] = inspection_effective;
  return out;
}

std::string ForensicSnapshot::to_json() const {
  return stored_text(to_dict());
}

// Every key is written each time, with null for a missing decision, snapshot or decision time, so
// a reader need not test for absent keys. The failure note of a resisted attempt is not part of
// the record.
common::Json QuarantineEntry::to_dict() const {
  common::Json out = common::Json::object();
  out["quarantine_id"] = quarantine_id;
  out["container_id"] = container_id;
  out["state"] = std::string(to_string(state));
  // Both arms are wrapped in Json because a conditional expression needs a common type.
  out["decision"] = decision ? common::Json(std::string(to_string(*decision))) : common::Json(nullptr);
  out["snapshot"] = snapshot ? snapshot->to_dict() : common::Json(nullptr);
  out["created_at"] = created_at;
  out["decided_at"] = decided_at ? common::Json(*decided_at) : common::Json(nullptr);
  out["decided_by"] = decided_by;
  out["hold_timeout_seconds"] = hold_timeout_seconds;
  out["containment_effective"] = containment_effective;
  out["pid"] = pid;
  return out;
}

std::string stored_text(const common::Json& dictionary) {
  common::JsonTextOptions options;
  options.indent = 2;
  options.ensure_ascii = true;
  return common::dumps(dictionary, options);
}

}  // namespace oxlan::quarantine
