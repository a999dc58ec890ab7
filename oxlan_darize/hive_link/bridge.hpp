#pragma once
// DarizeColonyBridge: the colony in a handful of calls for a host that embeds it: start and
// stop the relay client, report a killed agent, ask whether a digest is known, list the records
// received lately, read the status.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/log.hpp"
#include "hive_link/hive_link.hpp"

namespace oxlan::hive_link {

class DarizeColonyBridge {
 public:
  static constexpr std::size_t kMaxRecentThreats = 100;

  // Builds the client for `relay_url` (none: the default endpoint) with the bridge's two
  // handlers; does not start it.
  static common::Expected<std::unique_ptr<DarizeColonyBridge>> create(const common::Context& context,
                                                                      LineWriter& console,
                                                                      std::optional<std::string> relay_url);

  void start() { client_->start(); }
  common::Expected<void> stop() { return client_->stop(); }

  // Shares a killed incident with the colony (through the client's broadcast_threat).
  common::Expected<void> on_threat_killed(const std::vector<std::string>& command, std::string_view kill_reason,
                                          const std::optional<std::filesystem::path>& input_file = std::nullopt,
                                          double severity = 0.7);

  // True when `file_hash` is, character for character, a threat hash of the signature cache.
  bool is_known_threat(std::string_view file_hash) const;
  // The newest `count` records received (all when fewer), oldest first; none for a count of 0
  // or less.
  std::vector<ThreatBroadcast> get_recent_threats(int count = 10) const;
  common::Expected<common::Json> get_status() const { return client_->get_status(); }

  HiveLink& client() { return *client_; }

 private:
  DarizeColonyBridge();
  void on_threat_received(const ThreatBroadcast& threat_msg);
  void on_state_change(ConnectionState state);

  common::Logger& logger_;
  mutable std::mutex mutex_;
  std::deque<ThreatBroadcast> new_threats_;
  std::unique_ptr<HiveLink> client_;  // last: stopped and gone before the records it feeds
};

}  // namespace oxlan::hive_link
