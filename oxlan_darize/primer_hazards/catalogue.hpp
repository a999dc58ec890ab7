#pragma once
// The built-in threat catalogue: the 232 records that prime an empty signature store.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json_text.hpp"

namespace oxlan::primer_hazards {

// Fixed on purpose rather than counted from the tables, so a lost row shows up in tests.
inline constexpr int PRIMER_HAZARD_COUNT = 232;

// One catalogue record; its fields are the signature store's record fields, in the same order.
struct CatalogueRecord {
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

  // The 13 keys in field order: "signature_id", "threat_hash", "pattern", "threat_label",
  // "threat_type", "severity", "feature_vector", "source_node", "first_seen", "last_seen",
  // "hit_count" (an integer), "kill_reason", "confidence".
  common::Json to_dict() const;
};

// A new list of all 232 records in build order. first_seen and last_seen are one wall-clock
// reading taken at the start of the call; every other value is the same in every call and run.
// The texts are decoded once per process; each call hands out fresh copies.
std::vector<CatalogueRecord> get_primer_hazards();
// The same, with the time taken from `clock` (tests and callers that inject time).
std::vector<CatalogueRecord> get_primer_hazards(const common::Clock& clock);

int get_primer_hazard_count();

// "seed_" + the first 10 lower-case hex digits of SHA-256(label): the id of a built-in record.
std::string _sig_id(std::string_view label);

}  // namespace oxlan::primer_hazards
