#pragma once
// The threat record and trust levels that hive_link works with: hive_wire's when this build has
// the protocol library, else the node stores' own copies (fallback_threat.hpp). Everything in
// hive_link names only what both pairs offer.

#include <cstdint>
#include <string>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"

#ifdef OXLAN_HIVE_LINK_FALLBACK
#include "hive_link/fallback_threat.hpp"
#else
#include "hive_wire/reputation.hpp"
#include "hive_wire/threat_broadcast.hpp"
#endif

namespace oxlan::hive_link {

#ifdef OXLAN_HIVE_LINK_FALLBACK
inline constexpr bool HIVE_WIRE_AVAILABLE = false;
using fallback::ThreatBroadcast;
using fallback::TrustLevel;
#else
inline constexpr bool HIVE_WIRE_AVAILABLE = true;
using hive_wire::ReputationEngine;
using hive_wire::ThreatBroadcast;
using hive_wire::TrustLevel;
#endif

// The member name of a stored trust level (an integer 0 to 4); an error for any other value.
common::Expected<std::string> trust_level_name(std::int64_t value);

// A record from another node, rebuilt from its dictionary form. With the protocol library an
// empty id and a zero time are filled in; the fallback record leaves them as they came.
common::Expected<ThreatBroadcast> threat_from_dict(const common::Json& data, const common::Clock& clock);

// The relay client's hop test of an incoming record: over the limit only when hop_count is
// greater than max_hops (a record that has just reached its limit is still taken in).
inline bool over_hop_limit(const ThreatBroadcast& record) {
  return record.hop_count > record.max_hops;
}

}  // namespace oxlan::hive_link
