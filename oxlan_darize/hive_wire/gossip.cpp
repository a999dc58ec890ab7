/*
 * Decides which incoming threat records a node takes in and keeps copies waiting for the owner to
 * forward. receive() runs the checks, then remembers the id, calls the owner's callback and queues
 * a copy; get_pending_relays() drains that queue. The remembered ids and the queue are both
 * bounded and lose their oldest entry when full. create_threat_broadcast() neither remembers nor
 * queues its record, so the owner has to deliver it.
 */
#include "hive_wire/gossip.hpp"

#include <utility>

#include "common/text.hpp"

namespace oxlan::hive_wire {

namespace {

// Sizes are in bytes and the limits are inclusive: an id of 256 bytes passes, one of 257 does not.
bool within_size_limits(const ThreatBroadcast& message) {
  constexpr std::size_t kId = GossipProtocol::kMaxIdLength;
  constexpr std::size_t kText = GossipProtocol::kMaxTextLength;
  return message.message_id.size() <= kId && message.source_node_id.size() <= kId &&
         message.threat_hash.size() <= kId && message.signature.size() <= kId && message.threat_label.size() <= kText &&
         message.threat_type.size() <= kText && message.kill_reason.size() <= kText &&
         message.feature_vector.size() <= GossipProtocol::kMaxFeatures;
}

}  // namespace

GossipProtocol::GossipProtocol(std::string node_id, ReputationEngine& reputation, const common::Clock& clock)
    : node_id_(std::move(node_id)),
      reputation_(reputation),
      clock_(clock),
      logger_(common::Logger::get("oxlan.colony.gossip")) {
  // The index grows with the identifiers it holds: room for all of them up front would be
  // tens of kilobytes written for a node that may hear a handful.
}

bool GossipProtocol::seen(std::string_view message_id) const {
  return seen_index_.find(message_id) != seen_index_.end();
}

// Call only for an id that seen() denies: a repeat would add a second string but no second index
// entry. The index entry is erased before its string is popped, because it views that string. A
// forgotten id counts as new again.
void GossipProtocol::remember(const std::string& message_id) {
  if (seen_messages_.size() >= MAX_SEEN) {
    seen_index_.erase(seen_messages_.front());
    seen_messages_.pop_front();
  }
  seen_messages_.push_back(message_id);
  seen_index_.insert(seen_messages_.back());
}

bool GossipProtocol::receive(const ThreatBroadcast& message) {
  messages_received_ += 1;
  // The size check has to come before should_accept(), which stores an unknown sender's id.
  // Refused records are not remembered, so one refused for its sender can still be accepted later,
  // if it has not expired.
  if (seen(message.message_id) || message.is_expired(clock_) || !within_size_limits(message)) {
    messages_dropped_ += 1;
    return false;
  }
  if (!reputation_.should_accept(message.source_node_id)) {
    messages_dropped_ += 1;
    OXLAN_LOG(logger_, kDebug,
              "Dropped message from untrusted node: " + common::text::escape_control(message.source_node_id));
    return false;
  }
  // Remembered before the callback runs, so a callback that passes the same record back in gets
  // false.
  remember(message.message_id);
  if (on_threat_received) on_threat_received(message);
  if (message.can_relay(clock_)) {
    if (message_queue_.size() >= kMaxQueued) message_queue_.pop_front();
    message_queue_.push_back(message.relay(clock_));
    // Counts copies queued, not copies handed out; one later pushed out of a full queue stays
    // counted.
    messages_relayed_ += 1;
  }
  return true;
}

std::vector<ThreatBroadcast> GossipProtocol::get_pending_relays(std::optional<std::int64_t> count) {
  std::int64_t wanted = count.value_or(0);
  if (wanted == 0) wanted = static_cast<std::int64_t>(FANOUT);
  std::vector<ThreatBroadcast> out;
  // With 5 copies waiting and no count given, 3 leave and 2 stay. The comparison is signed, so a
  // negative count does not turn into a huge one.
  while (!message_queue_.empty() && static_cast<std::int64_t>(out.size()) < wanted) {
    out.push_back(std::move(message_queue_.front()));
    message_queue_.pop_front();
  }
  return out;
}

ThreatBroadcast GossipProtocol::create_threat_broadcast(std::string threat_hash, std::string threat_label,
                                                        std::string threat_type, double severity,
                                                        std::vector<double> feature_vector, std::string kill_reason,
                                                        std::string_view secret_key) const {
  ThreatBroadcast fields;
  fields.source_node_id = node_id_;
  fields.threat_hash = std::move(threat_hash);
  fields.threat_label = std::move(threat_label);
  fields.threat_type = std::move(threat_type);
  fields.severity = severity;
  fields.feature_vector = std::move(feature_vector);
  fields.kill_reason = std::move(kill_reason);
  ThreatBroadcast record = ThreatBroadcast::create(std::move(fields), clock_);
  if (!secret_key.empty()) record.sign(secret_key);
  return record;
}

Json GossipProtocol::get_stats() const {
  Json out = Json::object();
  out["messages_received"] = messages_received_;
  out["messages_relayed"] = messages_relayed_;
  out["messages_dropped"] = messages_dropped_;
  out["pending_relays"] = static_cast<std::int64_t>(message_queue_.size());
  out["seen_cache_size"] = static_cast<std::int64_t>(seen_messages_.size());
  return out;
}

}  // namespace oxlan::hive_wire
