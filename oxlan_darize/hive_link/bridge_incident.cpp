// The bridge's incident road, built only together with the incident record.
#include "hive_link/bridge.hpp"
#include "hive_link/incident_api.hpp"

namespace oxlan::hive_link {

// The record takes its node id and its clock from the client, so it carries the same identity and
// time source as the link that sends it.
common::Expected<void> DarizeColonyBridge::on_threat_killed(const std::vector<std::string>& command,
                                                            std::string_view kill_reason,
                                                            const std::optional<std::filesystem::path>& input_file,
                                                            double severity) {
  HiveLink& link = *client_;
  common::Expected<ThreatBroadcast> record =
      threat_from_incident(command, kill_reason, input_file, severity, link.identity().node_id, link.clock());
  // A record that could not be built ends the call with its error, before anything is broadcast.
  if (!record) return record.take_error();
  link.broadcast_threat(*record);
  return {};
}

}  // namespace oxlan::hive_link
