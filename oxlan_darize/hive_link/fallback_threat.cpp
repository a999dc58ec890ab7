/*
 * Binds the fallback record and trust scale to the shared colony_record templates, so each
 * function only supplies its own type or name table.
 */
#include "hive_link/fallback_threat.hpp"

#include "hive_common/colony_record.hpp"

namespace oxlan::hive_link::fallback {

std::string_view to_string(TrustLevel level) {
  return hive_common::colony_record::trust_level_name(level, kTrustLevelNames);
}

// TrustLevel is named explicitly because an integer argument gives the template nothing to deduce
// it from; from_dict does the same for its record.
common::Expected<TrustLevel> trust_level_from_value(std::int64_t value) {
  return hive_common::colony_record::trust_level_from_value<TrustLevel>(value);
}

Json ThreatBroadcast::to_dict() const {
  return hive_common::colony_record::to_dict(*this);
}

common::Expected<ThreatBroadcast> ThreatBroadcast::from_dict(const Json& data) {
  return hive_common::colony_record::from_dict<ThreatBroadcast>(data);
}

bool ThreatBroadcast::operator==(const ThreatBroadcast& other) const {
  return hive_common::colony_record::equal(*this, other);
}

}  // namespace oxlan::hive_link::fallback
