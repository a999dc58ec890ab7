#pragma once
// ThreatBroadcast: the record in which colony nodes tell each other about one stopped threat.
// Its dictionary form is its wire form everywhere in the colony; its signature is an
// HMAC-SHA256 over the four identifying fields.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"

namespace oxlan::hive_wire {

using common::Json;

struct ThreatBroadcast {
  std::string message_id{};
  std::string source_node_id{};
  double timestamp = 0.0;  // epoch seconds
  std::string threat_hash{};
  std::string threat_label{};
  std::string threat_type{};
  double severity = 0.0;
  std::vector<double> feature_vector{};
  std::string kill_reason{};
  std::string signature{};  // 64 lower-case hexadecimal digits once signed; empty when unsigned
  std::int64_t hop_count = 0;
  std::int64_t max_hops = 5;
  double ttl_hours = 72.0;

  // The digits of a timestamp that came in as a JSON integer ("3600", "100000000000000000000");
  // empty for a floating-point one. While `timestamp` holds that integer's value, the signing
  // text and the dictionary form write these digits, as the record's maker did, so its signature
  // still verifies even where a double cannot hold the integer. Not one of the record's fields.
  std::string timestamp_integer_text{};

  // The construction rule: an empty message_id becomes the first 12 characters of a fresh
  // random UUID ("xxxxxxxx-xxx"), a zero timestamp the current time.
  static ThreatBroadcast create(ThreatBroadcast fields, const common::Clock& clock);

  // More than ttl_hours hours since timestamp (exactly ttl_hours is not yet expired).
  bool is_expired(const common::Clock& clock) const;
  // hop_count below max_hops, and not expired.
  bool can_relay(const common::Clock& clock) const;
  // A copy one hop further (through the construction rule); every other field is carried, so
  // the copy still verifies under its origin's key. Does not test can_relay.
  ThreatBroadcast relay(const common::Clock& clock) const;

  // "message_id:source_node_id:threat_hash:timestamp", nothing escaped.
  std::string signing_text() const;
  // Writes and answers the signature under `secret_key` (an empty key is a zero-length key).
  std::string sign(std::string_view secret_key);
  std::string sign(const common::HmacSha256& key);
  // True only when the stored signature is that of the signed fields under the key (compared in
  // constant time); an unsigned record answers false.
  bool verify(std::string_view secret_key) const;
  bool verify(const common::HmacSha256& key) const;

  // The thirteen fields, keyed by name, in field order.
  Json to_dict() const;
  // Takes the members that name fields (others are ignored; null counts as absent), then applies
  // the construction rule. A member of the wrong JSON type, or data that is no object, is an
  // error and nothing is built.
  static common::Expected<ThreatBroadcast> from_dict(const Json& data, const common::Clock& clock);

  bool operator==(const ThreatBroadcast& other) const;
};

}  // namespace oxlan::hive_wire
