#pragma once
// The signature memory's record of one known threat, and the layout of the 15-value feature
// vector that every record carries.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "primer_hazards/signature_record.hpp"

namespace oxlan::kin_recall {

using common::Json;
using FeatureVector = std::vector<double>;

inline constexpr std::size_t FEATURE_COUNT = 15;

// Names of the vector positions 0..14.
inline constexpr std::array<std::string_view, FEATURE_COUNT> FEATURE_DIMENSIONS = {
    "file_size_log",      "entropy",          "magic_type_id",   "compression_ratio",  "archive_depth",
    "archive_file_count", "has_executable",   "has_script",      "network_indicators", "obfuscation_score",
    "source_reputation",  "trigger_severity", "syscall_anomaly", "resource_anomaly",   "behavioral_match"};

// Weight of each position in the similarity measures; not normalised on purpose.
inline constexpr std::array<double, FEATURE_COUNT> FEATURE_WEIGHTS = {0.5, 0.9, 0.7, 0.8, 0.6, 0.5, 1.0, 0.7,
                                                                      0.8, 0.7, 0.3, 0.9, 0.9, 0.8, 1.0};

// Colony entries (members a colony cache stored, which carry the time they were received, the
// built-in catalogue's aside) that a write of the signature store keeps at most, whichever
// process writes it: past this many, those received longest ago go first, the first in store
// order among equal times. It is the colony cache's capacity.
inline constexpr std::size_t kColonyEntryCapacity = 10000;

// When the store member `value` was received, when it is a colony entry: its "received_at" (0
// for one that is no finite number, so that it goes first); std::nullopt for any other member
// (the memory's own records, the catalogue's, a member that is no object).
std::optional<double> colony_received_at(const Json& value);

// One remembered threat: the 13-field record, plus what the store keeps beside it. Made from a
// clock it carries the defaults (hit_count 1, confidence 1.0, fifteen zeros, both times the
// clock's present).
struct ThreatSignature : primer_hazards::SignatureRecord {
  // Members of a stored object that are no record fields (the colony cache's "exact_hash",
  // "received_at", "hop_count", ...), in their order. Other components read them from the same
  // file, so they are written back on every rewrite; to_dict() leaves them out.
  Json extra_members = Json::object();

  explicit ThreatSignature(const common::Clock& clock);
  // A record as it is (a catalogue record among them), with no extra members.
  explicit ThreatSignature(primer_hazards::SignatureRecord record);

  // to_dict() followed by the kept extra members: the form written to threats.json.
  Json to_stored() const;

  // Builds a record from a JSON object: field members are taken, other members kept in
  // extra_members, missing fields take their defaults (missing times: the clock's present). A
  // value of the wrong JSON type (a text severity, a vector holding a text) refuses the record.
  static common::Expected<ThreatSignature> from_dict(const Json& data, const common::Clock& clock);

  // Entries the colony cache wrote carry "received_at"; their vector is the relay's incident
  // fingerprint, not a file feature vector, so the store never compares it with one.
  bool from_colony() const;
  // colony_received_at of the record as it is stored.
  std::optional<double> colony_received_at() const;
};

}  // namespace oxlan::kin_recall
