#pragma once
// The verdict scale and the result record that every screen of the input scanner answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

namespace oxlan::gate_probe {

using common::Json;

// Four steps of severity; graver levels have larger values. Shown by member name.
enum class ThreatLevel : int { kClean = 1, kSuspicious = 2, kMalicious = 3, kBlocked = 4 };

// "CLEAN", "SUSPICIOUS", "MALICIOUS", "BLOCKED".
std::string_view to_string(ThreatLevel level);
// The member of that name (exact spelling), std::nullopt otherwise.
std::optional<ThreatLevel> threat_level_from_string(std::string_view name);
constexpr int value(ThreatLevel level) {
  return static_cast<int>(level);
}
// The graver of the two levels.
constexpr ThreatLevel graver(ThreatLevel a, ThreatLevel b) {
  return value(a) >= value(b) ? a : b;
}

// The result of one screening. A plain value: the caller owns it and may add findings or raise
// the level after the screen has answered.
struct ScanResult {
  ThreatLevel threat_level = ThreatLevel::kClean;
  std::vector<std::string> threats;  // readable findings, in the order found
  std::string file_type;             // "url", "command", a magic type name or "unknown"
  std::int64_t file_size = 0;        // bytes
  double entropy = 0.0;              // bits per byte
  std::string sha256;                // 64 lower-case hex digits, or empty when not read
  double scan_time_ms = 0.0;

  bool is_safe() const { return threat_level == ThreatLevel::kClean; }
  // Sets `level` only when it is graver than the current one; a level is never lowered.
  void raise_to(ThreatLevel level) { threat_level = graver(threat_level, level); }
  // "threat_level" (member name), "threats", "file_type", "file_size", "entropy", "sha256",
  // "scan_time_ms", in this order; a copy.
  Json to_dict() const;
};

}  // namespace oxlan::gate_probe
