/*
 * Connects a HiveLink client to the rest of the program: records the client reports go into a
 * bounded list of recent threats and the log, and local kills go out as broadcasts. create must
 * succeed before the other calls, since the hash lookup and the broadcast both go through client_.
 * The recent list is shared between the receive callback and its reader, so both hold mutex_ while
 * they touch it.
 */
#include "hive_link/bridge.hpp"

#include "common/text.hpp"
#include "hive_link/incident.hpp"

namespace oxlan::hive_link {

DarizeColonyBridge::DarizeColonyBridge() : logger_(common::Logger::get("oxlan.bridge")) {}

common::Expected<std::unique_ptr<DarizeColonyBridge>> DarizeColonyBridge::create(const common::Context& context,
                                                                                 LineWriter& console,
                                                                                 std::optional<std::string> relay_url) {
  // The bridge is on the heap before the client is made because the callbacks keep its raw
  // address, which stays the same when the unique_ptr is returned. Neither callback uses client_,
  // which is still unset while HiveLink::create runs.
  std::unique_ptr<DarizeColonyBridge> bridge(new DarizeColonyBridge());
  DarizeColonyBridge* self = bridge.get();
  HiveLinkOptions options;
  options.relay_url = std::move(relay_url);
  options.on_threat_received = [self](const ThreatBroadcast& record) { self->on_threat_received(record); };
  options.on_state_change = [self](ConnectionState state) { self->on_state_change(state); };
  common::Expected<std::unique_ptr<HiveLink>> client = HiveLink::create(context, console, std::move(options));
  if (!client) return client.take_error();
  bridge->client_ = std::move(*client);
  return bridge;
}

bool DarizeColonyBridge::is_known_threat(std::string_view file_hash) const {
  if (file_hash.empty()) return false;
  return client_->sig_cache().get_all_hashes().contains(std::string(file_hash));
}

// Returns copies, oldest first. With three records held, a count of 2 gives the last two and a
// count of 5 gives all three.
std::vector<ThreatBroadcast> DarizeColonyBridge::get_recent_threats(int count) const {
  const std::lock_guard lock(mutex_);
  // Must precede the cast below, where a negative count would become a huge size and select the
  // whole list.
  if (count <= 0) return {};
  const std::size_t wanted = std::min(static_cast<std::size_t>(count), new_threats_.size());
  return {new_threats_.end() - static_cast<std::ptrdiff_t>(wanted), new_threats_.end()};
}

void DarizeColonyBridge::on_threat_received(const ThreatBroadcast& threat_msg) {
  {
    const std::lock_guard lock(mutex_);
    // Dropping the oldest record before adding keeps the list within kMaxRecentThreats.
    if (new_threats_.size() >= kMaxRecentThreats) new_threats_.pop_front();
    new_threats_.push_back(threat_msg);
  }
  logger_.info("Colony threat update: " + common::text::escape_control(threat_msg.threat_label) + " (from " +
               common::text::escape_control(threat_msg.source_node_id) + ")");
}

void DarizeColonyBridge::on_state_change(ConnectionState state) {
  if (state == ConnectionState::CONNECTED) logger_.info("Colony connected \u2014 threat sharing active");
  if (state == ConnectionState::RECONNECTING) logger_.warning("Colony connection lost \u2014 reconnecting...");
}

common::Expected<void> DarizeColonyBridge::on_threat_killed(const std::vector<std::string>& command,
                                                            std::string_view kill_reason,
                                                            const std::optional<std::filesystem::path>& input_file,
                                                            double severity) {
  HiveLink& link = *client_;
  const Incident incident{command, std::string(kill_reason), input_file, severity};
  common::Expected<ThreatBroadcast> record =
      broadcast_threat_from_incident(incident, link.identity().node_id, local_hour_of(link.clock().now()), link.clock(),
                                     [&link](ThreatBroadcast& threat) { return link.broadcast_threat(threat); });
  // Only a failure reaches the caller; the finished record is dropped.
  if (!record) return record.take_error();
  return {};
}

}  // namespace oxlan::hive_link
