/*
 * Bridges the two threat record libraries at compile time, so that callers use one signature
 * whichever of them the build has.
 */
#include "hive_link/threat_types.hpp"

namespace oxlan::hive_link {

common::Expected<std::string> trust_level_name(std::int64_t value) {
#ifdef OXLAN_HIVE_LINK_FALLBACK
  using fallback::to_string;
  using fallback::trust_level_from_value;
#else
  using hive_wire::to_string;
  using hive_wire::trust_level_from_value;
#endif
  // A value outside the levels leaves with the conversion's own error, before a name is looked up.
  const auto level = trust_level_from_value(value);
  if (!level) return level.take_error();
  return std::string(to_string(*level));
}

common::Expected<ThreatBroadcast> threat_from_dict(const common::Json& data, const common::Clock& clock) {
#ifdef OXLAN_HIVE_LINK_FALLBACK
  (void)clock;
  return ThreatBroadcast::from_dict(data);
#else
  return ThreatBroadcast::from_dict(data, clock);
#endif
}

}  // namespace oxlan::hive_link
