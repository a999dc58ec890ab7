/*
 * Turns the JSON members of a threat store into typed records and back, and tells colony entries
 * from all other members. ThreatSignature::from_dict starts with a record holding the clock
 * defaults, hands each known member to a reader for its type and files the rest in extra_members.
 * to_stored writes those after the fields again, so reading and rewriting a record loses nothing.
 * Both forms of colony_received_at, for raw JSON and for a built record, go through one helper and
 * so apply the same rule.
 */
#include "kin_recall/threat_signature.hpp"

#include <cmath>

namespace oxlan::kin_recall {

namespace {

bool take_text(const Json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get_ref<const std::string&>();
  return true;
}

// Integers stand for floats where a hand-edited or foreign file wrote "1" for 1.0.
bool take_number(const Json& value, double& out) {
  if (!value.is_number()) return false;
  out = value.get<double>();
  return true;
}

bool take_count(const Json& value, std::int64_t& out) {
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return true;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // A float counts only when it is whole: 3.0 becomes 3, while 2.5, NaN and infinity are
    // refused. The bound lies just below 2^63 (about 9.22e18), beyond which the cast would be
    // undefined.
    if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 9.0e18) {
      out = static_cast<std::int64_t>(number);
      return true;
    }
  }
  return false;
}

// Fills a local vector first, so a bad element halfway leaves `out` as it was. Any length is
// accepted: a record may carry fewer or more than FEATURE_COUNT values.
bool take_vector(const Json& value, FeatureVector& out) {
  if (!value.is_array()) return false;
  FeatureVector numbers;
  numbers.reserve(value.size());
  for (const Json& element : value) {
    if (!element.is_number()) return false;
    numbers.push_back(element.get<double>());
  }
  out = std::move(numbers);
  return true;
}

// The catalogue's origin: its records are never colony entries, whatever they carry.
constexpr std::string_view kCatalogueSource = "seed_db";

std::optional<double> received_at_member(const Json& members, bool catalogue) {
  if (catalogue || !members.is_object()) return std::nullopt;
  const auto found = members.find("received_at");
  if (found == members.end() || !found->is_number()) return std::nullopt;
  const double at = found->get<double>();
  // NaN compares false with everything and would upset an ordering by time, so a number that is
  // not finite counts as 0, the oldest.
  return std::isfinite(at) ? at : 0.0;
}

}  // namespace

std::optional<double> colony_received_at(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto source = value.find("source_node");
  const bool catalogue =
      source != value.end() && source->is_string() && source->get_ref<const std::string&>() == kCatalogueSource;
  return received_at_member(value, catalogue);
}

ThreatSignature::ThreatSignature(const common::Clock& clock) {
  feature_vector.assign(FEATURE_COUNT, 0.0);
  first_seen = last_seen = clock.now();
  hit_count = 1;
  confidence = 1.0;
}

ThreatSignature::ThreatSignature(primer_hazards::SignatureRecord record)
    : primer_hazards::SignatureRecord(std::move(record)) {}

Json ThreatSignature::to_stored() const {
  Json out = to_dict();
  if (extra_members.is_object()) {
    auto& members = out.get_ref<Json::object_t&>();
    for (const auto& [key, value] : extra_members.items()) {
      // push_back on the member list looks for no equal key. Without this test a field name placed
      // in extra_members would be written twice.
      if (!is_field_name(key)) members.push_back({key, value});
    }
  }
  return out;
}

common::Expected<ThreatSignature> ThreatSignature::from_dict(const Json& data, const common::Clock& clock) {
  if (!data.is_object()) return common::Error{std::string("data must be a JSON object, not ") + data.type_name()};
  ThreatSignature record(clock);
  for (const auto& [key, value] : data.items()) {
    bool ok = true;
    if (key == "signature_id") {
      ok = take_text(value, record.signature_id);
    } else if (key == "threat_hash") {
      ok = take_text(value, record.threat_hash);
    } else if (key == "pattern") {
      ok = take_text(value, record.pattern);
    } else if (key == "threat_label") {
      ok = take_text(value, record.threat_label);
    } else if (key == "threat_type") {
      ok = take_text(value, record.threat_type);
    } else if (key == "severity") {
      ok = take_number(value, record.severity);
    } else if (key == "feature_vector") {
      ok = take_vector(value, record.feature_vector);
    } else if (key == "source_node") {
      ok = take_text(value, record.source_node);
    } else if (key == "first_seen") {
      ok = take_number(value, record.first_seen);
    } else if (key == "last_seen") {
      ok = take_number(value, record.last_seen);
    } else if (key == "hit_count") {
      ok = take_count(value, record.hit_count);
    } else if (key == "kill_reason") {
      ok = take_text(value, record.kill_reason);
    } else if (key == "confidence") {
      ok = take_number(value, record.confidence);
    } else {
      record.extra_members.get_ref<Json::object_t&>().push_back({key, value});
    }
    // One member of the wrong type refuses the whole record: a severity of "high" ends here,
    // naming the member and its type.
    if (!ok) return common::Error{"member \"" + key + "\" has the wrong type (" + value.type_name() + ")"};
  }
  return record;
}

// Looks only at whether the member is there. A catalogue record that carries "received_at" is true
// here, yet colony_received_at answers std::nullopt for it.
bool ThreatSignature::from_colony() const {
  return extra_members.is_object() && extra_members.contains("received_at");
}

std::optional<double> ThreatSignature::colony_received_at() const {
  return received_at_member(extra_members, source_node == kCatalogueSource);
}

}  // namespace oxlan::kin_recall
