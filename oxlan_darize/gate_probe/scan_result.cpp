/*
 * Translates threat levels to and from their names and turns a scan result into JSON. The
 * spellings live in to_string alone; the parser and the JSON both go through it.
 */
#include "gate_probe/scan_result.hpp"

namespace oxlan::gate_probe {

std::string_view to_string(ThreatLevel level) {
  switch (level) {
    case ThreatLevel::kClean:
      return "CLEAN";
    case ThreatLevel::kSuspicious:
      return "SUSPICIOUS";
    case ThreatLevel::kMalicious:
      return "MALICIOUS";
    case ThreatLevel::kBlocked:
      return "BLOCKED";
  }
  return "CLEAN";
}

std::optional<ThreatLevel> threat_level_from_string(std::string_view name) {
  for (const ThreatLevel level :
       {ThreatLevel::kClean, ThreatLevel::kSuspicious, ThreatLevel::kMalicious, ThreatLevel::kBlocked}) {
    // "BLOCKED" fails three comparisons and then returns kBlocked; "blocked" or an empty name
    // matches nothing.
    if (to_string(level) == name) return level;
  }
  return std::nullopt;
}

Json ScanResult::to_dict() const {
  Json out = Json::object();
  out["threat_level"] = std::string(to_string(threat_level));
  // Set before the loop, so a result without findings still carries an empty array.
  out["threats"] = Json::array();
  for (const auto& finding : threats) out["threats"].push_back(finding);
  out["file_type"] = file_type;
  out["file_size"] = file_size;
  out["entropy"] = entropy;
  out["sha256"] = sha256;
  out["scan_time_ms"] = scan_time_ms;
  return out;
}

}  // namespace oxlan::gate_probe
