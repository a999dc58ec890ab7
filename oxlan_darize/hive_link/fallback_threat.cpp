#include "hive_link/fallback_threat.hpp"

#include <cassert>

#include "common/colony_record.hpp"

namespace oxlan::hive_link::fallback {

std::string_view to_string(TrustLevel level) {
  const auto index = static_cast<std::size_t>(level);
  assert(index < kTrustLevelNames.size());  // members come only from trust_level_from_value
  return index < kTrustLevelNames.size() ? kTrustLevelNames[index] : kTrustLevelNames[0];
}

common::Expected<TrustLevel> trust_level_from_value(std::int64_t value) {
  return common::colony_record::trust_level_from_value<TrustLevel>(value);
}

Json ThreatBroadcast::to_dict() const {
  return common::colony_record::to_dict(*this);
}

common::Expected<ThreatBroadcast> ThreatBroadcast::from_dict(const Json& data) {
  return common::colony_record::from_dict<ThreatBroadcast>(data);
}

bool ThreatBroadcast::operator==(const ThreatBroadcast& other) const {
  return common::colony_record::equal(*this, other);
}

}  // namespace oxlan::hive_link::fallback
