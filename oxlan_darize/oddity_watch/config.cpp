/*
 * Converts thresholds between JSON and the detector's settings, and does the exact work on whole
 * numbers. Threshold::from_json picks the stored number form, on which text and exceeded_by later
 * branch. AnomalyConfig::from_dict runs each named member through it, and to_dict writes the
 * stored numbers back unchanged, so a whole number stays whole on a round trip.
 */
#include "oddity_watch/config.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "common/py_format.hpp"

namespace oxlan::oddity_watch {

std::string Threshold::text() const {
  // The unsigned test must come first, because is_number_integer is true for unsigned numbers too
  // and would read a value above 2^63 - 1 as signed.
  if (number_.is_number_unsigned()) return std::to_string(number_.get<std::uint64_t>());
  if (number_.is_number_integer()) return std::to_string(number_.get<std::int64_t>());
  return common::float_repr(value_);
}

bool Threshold::exceeded_by(std::int64_t count) const {
  // Without the sign test a count of -1 would convert to 2^64 - 1 and exceed nearly every limit.
  if (number_.is_number_unsigned())
    return count >= 0 && static_cast<std::uint64_t>(count) > number_.get<std::uint64_t>();
  if (number_.is_number_integer()) return count > number_.get<std::int64_t>();
  return static_cast<double>(count) > value_;
}

std::optional<Threshold> Threshold::from_json(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto whole = value.get<std::uint64_t>();
    // Values that fit are stored signed, like those built from a plain int; only larger ones stay
    // unsigned.
    if (whole <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Threshold(static_cast<std::int64_t>(whole));
    }
    return Threshold(whole);
  }
  if (value.is_number_integer()) return Threshold(value.get<std::int64_t>());
  if (value.is_number_float()) return Threshold(value.get<double>());
  return std::nullopt;
}

Json AnomalyConfig::to_dict() const {
  Json out = Json::object();
  out["loop_threshold"] = loop_threshold.to_json();
  out["rate_spike_multiplier"] = rate_spike_multiplier.to_json();
  out["stall_timeout"] = stall_timeout.to_json();
  out["max_requests_per_minute"] = max_requests_per_minute.to_json();
  out["cpu_violation_seconds"] = cpu_violation_seconds.to_json();
  return out;
}

common::Expected<AnomalyConfig> AnomalyConfig::from_dict(const Json& data) {
  if (!data.is_object()) return common::Error{"anomaly thresholds must be an object"};
  AnomalyConfig config;
  const std::pair<std::string_view, Threshold AnomalyConfig::*> fields[] = {
      {"loop_threshold", &AnomalyConfig::loop_threshold},
      {"rate_spike_multiplier", &AnomalyConfig::rate_spike_multiplier},
      {"stall_timeout", &AnomalyConfig::stall_timeout},
      {"max_requests_per_minute", &AnomalyConfig::max_requests_per_minute},
      {"cpu_violation_seconds", &AnomalyConfig::cpu_violation_seconds},
  };
  for (const auto& [name, field] : fields) {
    const auto member = data.find(std::string(name));
    // An absent member keeps its default, but one that is present as null is refused below.
    if (member == data.end()) continue;
    auto threshold = Threshold::from_json(*member);
    if (!threshold) return common::Error{"anomaly threshold \"" + std::string(name) + "\" must be a number"};
    config.*field = std::move(*threshold);
  }
  return config;
}

}  // namespace oxlan::oddity_watch
