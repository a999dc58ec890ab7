#pragma once
// The node stores' own threat record and trust levels, for a build without the protocol library
// (hive_wire). The record has the library record's thirteen fields and dictionary form, so nodes
// with and without the library exchange records unchanged, but no construction rule, expiry,
// relaying or signing; the scale has the same five values under partly other names.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/json_text.hpp"

namespace oxlan::hive_link::fallback {

using common::Json;

enum class TrustLevel { UNTRUSTED = 0, NEW = 1, KNOWN = 2, TRUSTED = 3, CORE = 4 };

inline constexpr std::array<TrustLevel, 5> kTrustLevels = {TrustLevel::UNTRUSTED, TrustLevel::NEW, TrustLevel::KNOWN,
                                                           TrustLevel::TRUSTED, TrustLevel::CORE};
inline constexpr std::array<std::string_view, 5> kTrustLevelNames = {"UNTRUSTED", "NEW", "KNOWN", "TRUSTED", "CORE"};

std::string_view to_string(TrustLevel level);
// The member of an integer value; an error outside 0 to 4.
common::Expected<TrustLevel> trust_level_from_value(std::int64_t value);

struct ThreatBroadcast {
  std::string message_id{};  // empty: not yet set (whoever sends the record fills it)
  std::string source_node_id{};
  double timestamp = 0.0;  // 0.0: not yet set
  std::string threat_hash{};
  std::string threat_label{};
  std::string threat_type{};
  double severity = 0.0;
  std::vector<double> feature_vector{};
  std::string kill_reason{};
  std::string signature{};
  std::int64_t hop_count = 0;
  std::int64_t max_hops = 5;
  double ttl_hours = 72.0;
  std::string timestamp_integer_text{};  // as in the library's record; not a field

  Json to_dict() const;
  // Takes the members that name fields, fills nothing in; an error for data that is no object
  // or a member of the wrong type.
  static common::Expected<ThreatBroadcast> from_dict(const Json& data);

  bool operator==(const ThreatBroadcast& other) const;
};

}  // namespace oxlan::hive_link::fallback
