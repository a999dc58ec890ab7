#pragma once
// The dictionary form of the colony threat record. Two deliverables hold a record of this form:
// the protocol library (hive_wire) and the node stores' own copy for builds without it
// (hive_link). Both keep the same thirteen fields, so nodes with and without the protocol
// library exchange records unchanged; this header is the one place that reads and writes them.

#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/json_text.hpp"

namespace oxlan::common::colony_record {

// Typed readers of one member: false for a value of another JSON type (`out` unchanged).
inline bool read_text(const Json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get_ref<const std::string&>();
  return true;
}

inline bool read_number(const Json& value, double& out) {
  if (!value.is_number()) return false;
  out = value.get<double>();
  return true;
}

inline bool read_integer(const Json& value, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return true;
  }
  if (!value.is_number_integer()) return false;
  out = value.get<std::int64_t>();
  return true;
}

inline bool read_numbers(const Json& value, std::vector<double>& out) {
  if (!value.is_array()) return false;
  std::vector<double> numbers;
  numbers.reserve(value.size());
  for (const Json& element : value) {
    if (!element.is_number()) return false;
    numbers.push_back(element.get<double>());
  }
  out = std::move(numbers);
  return true;
}

// Trust levels cross deliverables as their integer values 0 to 4; both scales have five members.
template <class Level>
Expected<Level> trust_level_from_value(std::int64_t value) {
  if (value < 0 || value > 4) return Error{std::to_string(value) + " is not a valid TrustLevel"};
  return static_cast<Level>(value);
}

// The member name of a level, from its scale's table of names in member order.
template <class Level>
std::string_view trust_level_name(Level level, const std::array<std::string_view, 5>& names) {
  const auto index = static_cast<std::size_t>(level);
  assert(index < names.size());  // members come only from trust_level_from_value
  return index < names.size() ? names[index] : names[0];
}

// A whole timestamp that came in as an integer goes out as one.
template <class Record>
Json timestamp_value(const Record& record) {
  const double ts = record.timestamp;
  if (record.timestamp_is_integer && std::isfinite(ts) && ts == std::floor(ts) && std::fabs(ts) < 9.0e18) {
    return static_cast<std::int64_t>(ts);
  }
  return ts;
}

template <class Record>
Json to_dict(const Record& record) {
  Json out = Json::object();
  out["message_id"] = record.message_id;
  out["source_node_id"] = record.source_node_id;
  out["timestamp"] = timestamp_value(record);
  out["threat_hash"] = record.threat_hash;
  out["threat_label"] = record.threat_label;
  out["threat_type"] = record.threat_type;
  out["severity"] = record.severity;
  out["feature_vector"] = record.feature_vector;
  out["kill_reason"] = record.kill_reason;
  out["signature"] = record.signature;
  out["hop_count"] = record.hop_count;
  out["max_hops"] = record.max_hops;
  out["ttl_hours"] = record.ttl_hours;
  return out;
}

// Builds a record from the members that name fields; other members are ignored and a null
// member counts as absent. Fields without a member keep the record's defaults.
template <class Record>
Expected<Record> from_dict(const Json& data) {
  if (!data.is_object()) return Error{std::string("a threat record must be a JSON object, not ") + data.type_name()};
  Record record;
  for (const auto& [key, value] : data.items()) {
    if (value.is_null()) continue;
    bool ok = true;
    if (key == "message_id") {
      ok = read_text(value, record.message_id);
    } else if (key == "source_node_id") {
      ok = read_text(value, record.source_node_id);
    } else if (key == "timestamp") {
      ok = read_number(value, record.timestamp);
      record.timestamp_is_integer = value.is_number_integer();
    } else if (key == "threat_hash") {
      ok = read_text(value, record.threat_hash);
    } else if (key == "threat_label") {
      ok = read_text(value, record.threat_label);
    } else if (key == "threat_type") {
      ok = read_text(value, record.threat_type);
    } else if (key == "severity") {
      ok = read_number(value, record.severity);
    } else if (key == "feature_vector") {
      ok = read_numbers(value, record.feature_vector);
    } else if (key == "kill_reason") {
      ok = read_text(value, record.kill_reason);
    } else if (key == "signature") {
      ok = read_text(value, record.signature);
    } else if (key == "hop_count") {
      ok = read_integer(value, record.hop_count);
    } else if (key == "max_hops") {
      ok = read_integer(value, record.max_hops);
    } else if (key == "ttl_hours") {
      ok = read_number(value, record.ttl_hours);
    }
    if (!ok) return Error{"threat record member \"" + key + "\" has the wrong type (" + value.type_name() + ")"};
  }
  return record;
}

// All thirteen fields equal.
template <class Record>
bool equal(const Record& a, const Record& b) {
  return a.message_id == b.message_id && a.source_node_id == b.source_node_id && a.timestamp == b.timestamp &&
         a.threat_hash == b.threat_hash && a.threat_label == b.threat_label && a.threat_type == b.threat_type &&
         a.severity == b.severity && a.feature_vector == b.feature_vector && a.kill_reason == b.kill_reason &&
         a.signature == b.signature && a.hop_count == b.hop_count && a.max_hops == b.max_hops &&
         a.ttl_hours == b.ttl_hours;
}

}  // namespace oxlan::common::colony_record
