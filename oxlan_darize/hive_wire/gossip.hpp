#pragma once
// GossipProtocol: one colony node's in-memory gossip engine. It accepts each incoming threat
// record once, drops duplicates, expired records and records from senders the reputation book
// does not accept, hands accepted records to a callback and queues copies one hop further for
// its owner to forward. No transport, files or threads; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/clock.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "hive_wire/reputation.hpp"
#include "hive_wire/threat_broadcast.hpp"

namespace oxlan::hive_wire {

class GossipProtocol {
 public:
  static constexpr std::size_t MAX_SEEN = 10000;   // identifiers remembered
  static constexpr std::size_t FANOUT = 3;         // copies handed out when no count is given
  static constexpr std::size_t kMaxQueued = 1000;  // copies waiting to be forwarded

  // Records whose texts or vector exceed these sizes are dropped on receipt: every accepted
  // record is remembered and queued, so their size bounds the engine's memory.
  static constexpr std::size_t kMaxIdLength = 256;
  static constexpr std::size_t kMaxTextLength = 4096;
  static constexpr std::size_t kMaxFeatures = 256;

  // `reputation` is shared with the owner and must outlive the engine.
  GossipProtocol(std::string node_id, ReputationEngine& reputation, const common::Clock& clock);

  // True when the record is accepted (new, unexpired, from an accepted sender). Counts every
  // call; an accepted record is remembered, handed to on_threat_received and, while it may
  // still travel, queued one hop further.
  bool receive(const ThreatBroadcast& message);

  // Removes and answers up to `count` waiting copies, oldest first (none or 0: FANOUT; a
  // negative count: nothing).
  std::vector<ThreatBroadcast> get_pending_relays(std::optional<std::int64_t> count = std::nullopt);

  // A new record of this node (fresh id and time; hop 0); signed when `secret_key` is not empty.
  // Changes no counter and queues nothing.
  ThreatBroadcast create_threat_broadcast(std::string threat_hash, std::string threat_label, std::string threat_type,
                                          double severity, std::vector<double> feature_vector, std::string kill_reason,
                                          std::string_view secret_key = "") const;

  // "messages_received", "messages_relayed", "messages_dropped", "pending_relays",
  // "seen_cache_size".
  Json get_stats() const;

  const std::string& node_id() const { return node_id_; }
  ReputationEngine& reputation() { return reputation_; }

  std::function<void(const ThreatBroadcast&)> on_threat_received;

 private:
  bool seen(std::string_view message_id) const;
  void remember(const std::string& message_id);

  std::string node_id_;
  ReputationEngine& reputation_;
  const common::Clock& clock_;
  // The FIFO of accepted identifiers and an index of it (views into the FIFO's own strings,
  // which a deque never moves while they are held).
  std::deque<std::string> seen_messages_;
  std::unordered_set<std::string_view> seen_index_;
  std::deque<ThreatBroadcast> message_queue_;
  const common::Logger& logger_;
  std::int64_t messages_received_ = 0;
  std::int64_t messages_relayed_ = 0;
  std::int64_t messages_dropped_ = 0;
};

}  // namespace oxlan::hive_wire
