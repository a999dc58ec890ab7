#pragma once
// The dictionary form of the colony threat record. Two deliverables hold a record of this form:
// the protocol library (hive_wire) and the node stores' own copy for builds without it
// (hive_link). Both keep the same thirteen fields, so nodes with and without the protocol
// library exchange records unchanged; this header is the one place that reads and writes them.

#include <array>
#include <cassert>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "common/lifetime.hpp"
#include "common/py_format.hpp"

namespace oxlan::hive_common::colony_record {

using common::Error;
using common::Expected;
using common::Json;

// JSON text that carries colony records (the relay's frames). Whole numbers too wide for 64 bits
// keep their digits, so that a peer's integer timestamp reaches the signing text as it signed it.
inline Expected<Json> parse_text(std::string_view text) {
  return common::parse_json(text, common::JsonReading::kStrict, common::WideIntegers::kExact);
}

// Typed readers of one member; a value of another JSON type is an error.
inline Expected<std::string> read_text(const Json& value) {
  if (!value.is_string()) return Error{std::string("expected a string, not ") + value.type_name()};
  return value.get_ref<const std::string&>();
}

inline Expected<double> read_number(const Json& value) {
  const std::optional<double> number = common::number_value(value);
  if (!number) return Error{std::string("expected a number, not ") + value.type_name()};
  return *number;
}

inline Expected<std::int64_t> read_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Error{"integer beyond 64 bits"};
    }
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (!value.is_number_integer()) return Error{std::string("expected an integer, not ") + value.type_name()};
  return value.get<std::int64_t>();
}

inline Expected<std::vector<double>> read_numbers(const Json& value) {
  if (!value.is_array()) return Error{std::string("expected a list of numbers, not ") + value.type_name()};
  std::vector<double> numbers;
  numbers.reserve(value.size());
  for (const Json& element : value) {
    const std::optional<double> number = common::number_value(element);
    if (!number) return Error{std::string("expected a list of numbers, not one holding ") + element.type_name()};
    numbers.push_back(*number);
  }
  return numbers;
}

// Puts what a reader answered into `field`; a failure leaves it as it was.
template <class T>
Expected<void> store(Expected<T> read, T& field) {
  if (!read) return read.take_error();
  field = std::move(*read);
  return {};
}

// Trust levels cross deliverables as their integer values 0 to 4; both scales have five members.
template <class Level>
Expected<Level> trust_level_from_value(std::int64_t value) {
  if (value < 0 || value > 4) return Error{std::to_string(value) + " is not a valid TrustLevel"};
  return static_cast<Level>(value);
}

// The member name of a level, from its scale's table of names in member order.
template <class Level>
std::string_view trust_level_name(Level level, const std::array<std::string_view, 5>& names OXLAN_LIFETIMEBOUND) {
  const auto index = static_cast<std::size_t>(level);
  assert(index < names.size());  // members come only from trust_level_from_value
  return index < names.size() ? names[index] : names[0];
}

// The decimal text of a timestamp that came in as an integer, while the timestamp still holds
// that integer's value (one set since drops it); empty for a floating-point timestamp. A double
// cannot hold every integer (2^53 + 1, 10^20 written out), so the text is what the record's maker
// signed and what goes out again.
template <class Record>
std::string_view integer_timestamp(const Record& record OXLAN_LIFETIMEBOUND) {
  const std::string& text = record.timestamp_integer_text;
  if (text.empty()) return {};
  const std::optional<double> value = common::number_value(common::integer_value(text));
  if (!value || *value != record.timestamp) return {};
  return text;
}

// The timestamp as the dictionary form holds it: an integer one as that integer.
template <class Record>
Json timestamp_value(const Record& record) {
  const std::string_view text = integer_timestamp(record);
  return text.empty() ? Json(record.timestamp) : common::integer_value(text);
}

// The timestamp's part of the signing text: an integer in its digits, a floating-point number in
// its shortest form ("3600", "3600.0", "1e+20").
template <class Record>
std::string timestamp_text(const Record& record) {
  const std::string_view text = integer_timestamp(record);
  return text.empty() ? common::float_repr(record.timestamp) : std::string(text);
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
    Expected<void> stored;
    if (key == "message_id") {
      stored = store(read_text(value), record.message_id);
    } else if (key == "source_node_id") {
      stored = store(read_text(value), record.source_node_id);
    } else if (key == "timestamp") {
      stored = store(read_number(value), record.timestamp);
      record.timestamp_integer_text = common::integer_text(value).value_or("");
    } else if (key == "threat_hash") {
      stored = store(read_text(value), record.threat_hash);
    } else if (key == "threat_label") {
      stored = store(read_text(value), record.threat_label);
    } else if (key == "threat_type") {
      stored = store(read_text(value), record.threat_type);
    } else if (key == "severity") {
      stored = store(read_number(value), record.severity);
    } else if (key == "feature_vector") {
      stored = store(read_numbers(value), record.feature_vector);
    } else if (key == "kill_reason") {
      stored = store(read_text(value), record.kill_reason);
    } else if (key == "signature") {
      stored = store(read_text(value), record.signature);
    } else if (key == "hop_count") {
      stored = store(read_integer(value), record.hop_count);
    } else if (key == "max_hops") {
      stored = store(read_integer(value), record.max_hops);
    } else if (key == "ttl_hours") {
      stored = store(read_number(value), record.ttl_hours);
    }
    if (!stored) return Error{"threat record member \"" + key + "\" has the wrong type (" + value.type_name() + ")"};
  }
  return record;
}

// Timestamps are equal when their values are; two integer ones when their digits are.
template <class Record>
bool same_timestamp(const Record& a, const Record& b) {
  if (a.timestamp != b.timestamp) return false;
  const std::string_view a_text = integer_timestamp(a);
  const std::string_view b_text = integer_timestamp(b);
  return a_text.empty() || b_text.empty() || a_text == b_text;
}

// All thirteen fields equal.
template <class Record>
bool equal(const Record& a, const Record& b) {
  return a.message_id == b.message_id && a.source_node_id == b.source_node_id && same_timestamp(a, b) &&
         a.threat_hash == b.threat_hash && a.threat_label == b.threat_label && a.threat_type == b.threat_type &&
         a.severity == b.severity && a.feature_vector == b.feature_vector && a.kill_reason == b.kill_reason &&
         a.signature == b.signature && a.hop_count == b.hop_count && a.max_hops == b.max_hops &&
         a.ttl_hours == b.ttl_hours;
}

}  // namespace oxlan::hive_common::colony_record
