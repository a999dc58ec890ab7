#pragma once
// The peer table: the other colony nodes this node has heard of through the relay, with when
// each was first and last heard of. Starts empty every run and is written to peers.json when the
// node stops; nothing reads that file back.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "hive_link/colony_paths.hpp"

namespace oxlan::hive_link {

using common::Json;

struct PeerInfo {
  std::string node_id{};
  std::string display_name{};
  std::int64_t trust_level = 1;
  double connected_since = 0.0;  // when the table first heard of the peer
  double last_heartbeat = 0.0;   // when update_peer last touched it
  std::int64_t threats_broadcast = 0;
  std::string version{};

  // Heard of less than `timeout_seconds` ago (a heartbeat ahead of the clock counts as alive).
  bool is_alive(const common::Clock& clock, double timeout_seconds = 120.0) const;
  // The seven fields in order.
  Json to_dict() const;
};

// The values update_peer may set; absent ones are left as they are. last_heartbeat is always
// set to the time of the call afterwards.
struct PeerFields {
  std::optional<std::string> display_name{};
  std::optional<std::int64_t> trust_level{};
  std::optional<double> connected_since{};
  std::optional<double> last_heartbeat{};
  std::optional<std::int64_t> threats_broadcast{};
  std::optional<std::string> version{};
};

// Thread-safe. The relay can name any number of peers, so the table holds at most `max_peers`:
// a new peer then replaces the one heard of longest ago. Ids longer than kMaxIdLength bytes or
// empty are not taken.
class PeerTracker {
 public:
  static constexpr std::size_t MAX_PEERS = 10000;
  static constexpr std::size_t kMaxIdLength = 256;

  explicit PeerTracker(const common::Clock& clock, std::size_t max_peers = MAX_PEERS);

  // Adds the peer when new (at the end of the table), applies `fields` and marks it heard of
  // now. False when the id is not taken.
  bool update_peer(std::string_view node_id, const PeerFields& fields = {});
  // Removes the peer; an id the table does not hold is no error.
  void remove_peer(std::string_view node_id);
  // Copies of the alive peers (120 s), in table order.
  std::vector<PeerInfo> get_alive_peers() const;
  // The number of alive peers (not of peers held).
  std::size_t count() const;
  // Every peer held, alive or not, in table order: node id to its dictionary form.
  Json to_dict() const;
  // Writes to_dict() to peers.json (folder 0700, file 0600, replaced atomically). Callers at stop
  // may ignore the answer: nothing depends on the file.
  common::Expected<void> save(const ColonyPaths& paths) const;

 private:
  using Table = std::list<PeerInfo>;
  // Transparent look-ups by string_view.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };

  void forget_oldest();

  const common::Clock& clock_;
  std::size_t max_peers_;
  mutable std::mutex mutex_;
  Table table_;
  std::unordered_map<std::string, Table::iterator, IdHash, std::equal_to<>> index_;
  std::set<std::pair<double, std::string>> by_heartbeat_;
};

}  // namespace oxlan::hive_link
