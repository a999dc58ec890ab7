#pragma once
// What the bridge needs of the incident record: a killed incident turned into a threat record
// (threat hash, type, fingerprint), ready for HiveLink::broadcast_threat.
// TODO(lead): after the merge, replace this declaration by #include "hive_link/incident.hpp" and
// adjust the call in bridge_incident.cpp to the name and arguments that file gives it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "hive_link/threat_types.hpp"

namespace oxlan::hive_link {

common::Expected<ThreatBroadcast> threat_from_incident(const std::vector<std::string>& command,
                                                       std::string_view kill_reason,
                                                       const std::optional<std::filesystem::path>& input_file,
                                                       double severity, std::string_view source_node_id,
                                                       const common::Clock& clock);

}  // namespace oxlan::hive_link
