#pragma once
// What the detector takes (one agent action) and what it raises (an alert).

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/json_text.hpp"

namespace oxlan::oddity_watch {

using common::Json;

// Alert types, one per check.
inline constexpr std::string_view LOOP_DETECTED = "LOOP_DETECTED";
inline constexpr std::string_view RATE_SPIKE = "RATE_SPIKE";
inline constexpr std::string_view TOKEN_BURN = "TOKEN_BURN";
inline constexpr std::string_view STALLED = "STALLED";
inline constexpr std::string_view RESOURCE_ANOMALY = "RESOURCE_ANOMALY";

// Severities.
inline constexpr std::string_view LOW = "LOW";
inline constexpr std::string_view MEDIUM = "MEDIUM";
inline constexpr std::string_view HIGH = "HIGH";

// One alert. The detector stamps `timestamp` from its clock when it makes the record.
struct AnomalyAlert {
  std::string alert_type;
  std::string severity;
  std::string message;
  double timestamp = 0.0;
  Json details = Json::object();

  // "alert_type", "severity", "message", "timestamp", "details", with a copy of the details.
  Json to_dict() const;
};

// One action of the watched agent: "net_connect", "file_read", "file_write", "command" or any
// other word, its target (a URL, a path or a command line), and when it happened (absent: now).
struct AnomalyAction {
  std::string type;
  std::string target;
  std::optional<double> timestamp;

  // Reads the keys "type", "target" and "timestamp" of an object and ignores the others; a
  // missing or null key is absent. A text key holding no text, or a timestamp that is no
  // number, refuses the action.
  static common::Expected<AnomalyAction> from_dict(const Json& action);
};

}  // namespace oxlan::oddity_watch
