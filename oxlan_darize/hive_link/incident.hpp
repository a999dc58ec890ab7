#pragma once
// A killed agent as the colony hears of it: the incident fingerprint (15 values describing the
// input file, the command line and the kill reason), the threat type read from the kill reason,
// and the threat record made of the whole incident.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "hive_link/threat_types.hpp"

namespace oxlan::hive_link {

inline constexpr std::size_t kFeatureCount = 15;
// The largest input file whose digest an incident takes.
inline constexpr std::uint64_t kMaxHashedInputBytes = std::uint64_t{4} << 30;

// The fingerprint of an incident. Of the input file only its size (symbolic links followed) and
// its first four bytes are read, and those only from a regular file: a folder, FIFO or device
// counts as a file without an executable signature, never blocks and never fails the call.
// `local_hour` (0 to 23, the caller's local time; other values are taken modulo 24) is the
// time dimension. An absent or empty `input_file` is no input file.
std::vector<double> build_feature_vector(const std::vector<std::string>& command, std::string_view kill_reason,
                                         const std::optional<std::filesystem::path>& input_file, int local_hour);

// The threat type of a kill reason by its key words (case-insensitive, also inside longer words),
// the first group that matches deciding; "behavioral_violation" when none does.
std::string_view classify_threat_type(std::string_view kill_reason);

// The hour of the day (0-23) of an epoch time in the machine's time zone, for the fingerprint.
int local_hour_of(double epoch_seconds);

// What a host reports of an agent it has killed.
struct Incident {
  std::vector<std::string> command;
  std::string kill_reason;
  std::optional<std::filesystem::path> input_file;  // absent or empty: none
  double severity = 0.7;
};

// The text that identifies an incident: "<kill reason>:<command words joined by ':'>", then
// ":<SHA-256 of the input file>" when an input file is named and something exists at its path.
// The file is read in blocks (never more than it held when opened) and must be a regular file
// (symbolic links followed) of at most kMaxHashedInputBytes: a folder, FIFO, device, unreadable
// or larger file is an error. A kill reason
// or command word that is not UTF-8 is an error too.
common::Expected<std::string> incident_text(const Incident& incident);

// The threat record of an incident, made by node `node_id`: its threat hash (SHA-256 of the
// incident text), label and kill reason (the whole reason), threat type, severity and
// fingerprint; every other field as the record's construction makes it (`clock` gives the
// protocol library's record its time).
common::Expected<ThreatBroadcast> threat_from_incident(const Incident& incident, std::string_view node_id,
                                                       int local_hour, const common::Clock& clock);

// Hands a record on to the relay (stamping, signing and queueing it in place).
using BroadcastThreat = std::function<common::Expected<void>(ThreatBroadcast&)>;

// threat_from_incident, then `broadcast_threat` on the record; answers the record as stamped.
// Nothing is handed on when the record cannot be made, and a failed hand-over is the answer.
common::Expected<ThreatBroadcast> broadcast_threat_from_incident(const Incident& incident, std::string_view node_id,
                                                                 int local_hour, const common::Clock& clock,
                                                                 const BroadcastThreat& broadcast_threat);

}  // namespace oxlan::hive_link
