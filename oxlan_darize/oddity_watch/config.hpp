#pragma once
// The detector's thresholds. A threshold keeps the form it was given in: a whole number reads
// "60" in reports and messages, a real "5.0"; arithmetic always uses its value as a real.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "common/json_text.hpp"

namespace oxlan::oddity_watch {

using common::Json;

class Threshold {
 public:
  Threshold(double value) : number_(value), value_(value) {}  // NOLINT: implicit on purpose
  template <std::integral Whole>
  requires(!std::same_as<Whole, bool>) Threshold(Whole value)
      : number_(value), value_(static_cast<double>(value)) {}  // NOLINT

  double value() const { return value_; }
  bool is_whole() const { return !number_.is_number_float(); }
  // The number as given, for reports.
  const Json& to_json() const { return number_; }
  // Digits for a whole number, the shortest round-trip form for a real ("5.0", "1e+16").
  std::string text() const;
  // count > threshold, exact for a whole threshold of any size; never true for NaN.
  bool exceeded_by(std::int64_t count) const;

  // A JSON number (not a boolean); std::nullopt for anything else.
  static std::optional<Threshold> from_json(const Json& value);

  bool operator==(const Threshold& other) const { return number_ == other.number_; }

 private:
  Json number_;
  double value_;
};

struct AnomalyConfig {
  Threshold loop_threshold = 0.7;          // share of the action window one key must reach
  Threshold rate_spike_multiplier = 5.0;   // factor over the per-minute average
  Threshold stall_timeout = 300.0;         // idle seconds that count as a stall
  Threshold max_requests_per_minute = 60;  // request budget for the last 60 seconds
  Threshold cpu_violation_seconds = 30.0;  // how long CPU use must stay over its limit

  // The five fields by name, in declaration order.
  Json to_dict() const;

  // Defaults, overridden by every member of `data` that names a field; other members are
  // ignored and values are not range-checked. A non-object, or a field whose value is not a
  // number, is refused.
  static common::Expected<AnomalyConfig> from_dict(const Json& data);

  bool operator==(const AnomalyConfig&) const = default;
};

}  // namespace oxlan::oddity_watch
