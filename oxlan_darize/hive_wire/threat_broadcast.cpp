/*
 * Builds, ages, forwards, signs and checks the records colony nodes exchange. A record read from a
 * dictionary and a relayed copy both pass through create, which settles the id and the time.
 * Signing belongs after that step, because both values are part of the signed text. The
 * conversions, the comparison and the timestamp's spelling come from colony_record, so the signed
 * time is spelled by the same shared code.
 */
#include "hive_wire/threat_broadcast.hpp"

#include <limits>
#include <utility>

#include "hive_common/colony_record.hpp"

namespace oxlan::hive_wire {

ThreatBroadcast ThreatBroadcast::create(ThreatBroadcast fields, const common::Clock& clock) {
  if (fields.message_id.empty()) fields.message_id = common::uuid4().substr(0, 12);
  if (fields.timestamp == 0.0) {
    fields.timestamp = clock.now();
    // The digits go together with the zero they spelled; the new time has to be written from the
    // double.
    fields.timestamp_integer_text.clear();
  }
  return fields;
}

bool ThreatBroadcast::is_expired(const common::Clock& clock) const {
  const double age = clock.now() - timestamp;
  // With the default of 72 hours the limit is 259200 seconds.
  return age > ttl_hours * 3600.0;
}

bool ThreatBroadcast::can_relay(const common::Clock& clock) const {
  return hop_count < max_hops && !is_expired(clock);
}

ThreatBroadcast ThreatBroadcast::relay(const common::Clock& clock) const {
  // An id and a time already set pass through create unchanged. The hop count is not in the
  // signing text, so raising it leaves the signature valid.
  ThreatBroadcast copy = create(*this, clock);
  // A peer's count can stand at the top of the range; the copy stays there.
  if (copy.hop_count < std::numeric_limits<std::int64_t>::max()) ++copy.hop_count;
  return copy;
}

std::string ThreatBroadcast::signing_text() const {
  std::string text;
  // The 32 spare bytes are for three colons and the timestamp; a longer text would simply grow the
  // string.
  text.reserve(message_id.size() + source_node_id.size() + threat_hash.size() + 32);
  text.append(message_id).append(1, ':').append(source_node_id).append(1, ':').append(threat_hash).append(1, ':');
  text.append(hive_common::colony_record::timestamp_text(*this));
  return text;
}

std::string ThreatBroadcast::sign(std::string_view secret_key) {
  return sign(common::HmacSha256(secret_key));
}

std::string ThreatBroadcast::sign(const common::HmacSha256& key) {
  signature = key.hex(signing_text());
  return signature;
}

bool ThreatBroadcast::verify(std::string_view secret_key) const {
  return verify(common::HmacSha256(secret_key));
}

bool ThreatBroadcast::verify(const common::HmacSha256& key) const {
  if (signature.empty()) return false;
  return common::constant_time_equal(signature, key.hex(signing_text()));
}

Json ThreatBroadcast::to_dict() const {
  return hive_common::colony_record::to_dict(*this);
}

common::Expected<ThreatBroadcast> ThreatBroadcast::from_dict(const Json& data, const common::Clock& clock) {
  common::Expected<ThreatBroadcast> read = hive_common::colony_record::from_dict<ThreatBroadcast>(data);
  if (!read) return read;
  return create(std::move(*read), clock);
}

bool ThreatBroadcast::operator==(const ThreatBroadcast& other) const {
  return hive_common::colony_record::equal(*this, other);
}

}  // namespace oxlan::hive_wire
