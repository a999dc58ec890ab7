#pragma once
// The record of one known threat: the 13 fields that the built-in catalogue gives and the
// signature memory stores (kin_recall::ThreatSignature adds its own members to it).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

namespace oxlan::primer_hazards {

struct SignatureRecord {
  // The fields' names, which are also their JSON keys, in field order.
  static constexpr std::array<std::string_view, 13> FIELD_NAMES = {
      "signature_id", "threat_hash", "pattern",   "threat_label", "threat_type", "severity",  "feature_vector",
      "source_node",  "first_seen",  "last_seen", "hit_count",    "kill_reason", "confidence"};

  std::string signature_id;
  std::string threat_hash;
  std::string pattern;
  std::string threat_label;
  std::string threat_type;
  double severity = 0.0;
  std::vector<double> feature_vector;  // 15 values
  std::string source_node;
  double first_seen = 0.0;
  double last_seen = 0.0;
  std::int64_t hit_count = 0;
  std::string kill_reason;
  double confidence = 0.0;

  // The 13 keys in field order ("hit_count" an integer, the times and scores floats), with a
  // copy of the vector.
  common::Json to_dict() const;

  static bool is_field_name(std::string_view key);
};

}  // namespace oxlan::primer_hazards
