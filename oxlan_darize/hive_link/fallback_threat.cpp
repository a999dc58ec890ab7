#include "hive_link/fallback_threat.hpp"

#include "common/colony_record.hpp"

namespace oxlan::hive_link::fallback {

std::string_view to_string(TrustLevel level) {
  switch (level) {
    case TrustLevel::UNTRUSTED:
      return "UNTRUSTED";
    case TrustLevel::NEW:
      return "NEW";
    case TrustLevel::KNOWN:
      return "KNOWN";
    case TrustLevel::TRUSTED:
      return "TRUSTED";
    case TrustLevel::CORE:
      return "CORE";
  }
  return "UNTRUSTED";
}

common::Expected<TrustLevel> trust_level_from_value(std::int64_t value) {
  if (value < 0 || value > 4) return common::Error{std::to_string(value) + " is not a valid TrustLevel"};
  return static_cast<TrustLevel>(value);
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
