/*
 * Keeps a bounded, mutex-guarded table of peers in three structures that must change together: a
 * list in order of arrival, a hash index from id to list position, and a set ordered by heartbeat
 * time. Updates move a peer within the set, which lets a full table find its stalest entry without
 * a scan. Readers lock, then copy or count what they need.
 */
#include "hive_link/peer_tracker.hpp"

#include "hive_link/store_files.hpp"

namespace oxlan::hive_link {

// The limit is strict: at the default 120 s, a peer last heard of 119.9 s ago is alive and one at
// exactly 120 s is not.
bool PeerInfo::is_alive(const common::Clock& clock, double timeout_seconds) const {
  return clock.now() - last_heartbeat < timeout_seconds;
}

Json PeerInfo::to_dict() const {
  Json out = Json::object();
  out["node_id"] = node_id;
  out["display_name"] = display_name;
  out["trust_level"] = trust_level;
  out["connected_since"] = connected_since;
  out["last_heartbeat"] = last_heartbeat;
  out["threats_broadcast"] = threats_broadcast;
  out["version"] = version;
  return out;
}

PeerTracker::PeerTracker(const common::Clock& clock, std::size_t max_peers)
    : clock_(clock), max_peers_(std::max<std::size_t>(max_peers, 1)) {}

// The caller must hold mutex_. Equal heartbeat times are settled by the smaller id, since the set
// orders pairs.
void PeerTracker::forget_oldest() {
  if (by_heartbeat_.empty()) return;
  const auto oldest = by_heartbeat_.begin();
  const auto found = index_.find(oldest->second);
  if (found != index_.end()) {
    table_.erase(found->second);
    index_.erase(found);
  }
  by_heartbeat_.erase(oldest);
}

bool PeerTracker::update_peer(std::string_view node_id, const PeerFields& fields) {
  if (node_id.empty() || node_id.size() > kMaxIdLength) return false;
  const double now = clock_.now();
  const std::lock_guard guard(mutex_);
  auto found = index_.find(node_id);
  if (found == index_.end()) {
    // Room is made before inserting, so the table never exceeds max_peers_: with a limit of 2 and
    // heartbeats at 10 and 20, a newcomer drops the peer at 10.
    if (table_.size() >= max_peers_) forget_oldest();
    PeerInfo peer;
    peer.node_id = std::string(node_id);
    peer.connected_since = now;
    peer.last_heartbeat = now;
    table_.push_back(std::move(peer));
    found = index_.emplace(std::string(node_id), std::prev(table_.end())).first;
  } else {
    // The set entry is keyed by the old heartbeat, so it must go before that value changes, or it
    // could no longer be found.
    by_heartbeat_.erase({found->second->last_heartbeat, found->first});
  }
  PeerInfo& peer = *found->second;
  if (fields.display_name) peer.display_name = *fields.display_name;
  if (fields.trust_level) peer.trust_level = *fields.trust_level;
  if (fields.connected_since) peer.connected_since = *fields.connected_since;
  if (fields.threats_broadcast) peer.threats_broadcast = *fields.threats_broadcast;
  if (fields.version) peer.version = *fields.version;
  peer.last_heartbeat = now;
  by_heartbeat_.emplace(peer.last_heartbeat, peer.node_id);
  return true;
}

void PeerTracker::remove_peer(std::string_view node_id) {
  const std::lock_guard guard(mutex_);
  const auto found = index_.find(node_id);
  if (found == index_.end()) return;
  by_heartbeat_.erase({found->second->last_heartbeat, found->first});
  // The list node goes before the index entry, which holds the iterator to it.
  table_.erase(found->second);
  index_.erase(found);
}

std::vector<PeerInfo> PeerTracker::get_alive_peers() const {
  const std::lock_guard guard(mutex_);
  std::vector<PeerInfo> alive;
  for (const PeerInfo& peer : table_) {
    if (peer.is_alive(clock_)) alive.push_back(peer);
  }
  return alive;
}

std::size_t PeerTracker::count() const {
  const std::lock_guard guard(mutex_);
  std::size_t alive = 0;
  for (const PeerInfo& peer : table_) alive += peer.is_alive(clock_) ? 1 : 0;
  return alive;
}

Json PeerTracker::to_dict() const {
  const std::lock_guard guard(mutex_);
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(table_.size());
  // Appending without a key search is enough because the index keeps ids unique.
  for (const PeerInfo& peer : table_) members.emplace_back(peer.node_id, peer.to_dict());
  return out;
}

common::Expected<void> PeerTracker::save(const ColonyPaths& paths) const {
  const common::Expected<common::HeldFolder> folder = store_files::make_colony_dir(paths);
  if (!folder) return folder.take_error();
  // to_dict takes and releases the lock itself, so the file is written without blocking updates;
  // holding mutex_ here would deadlock.
  const Json snapshot = to_dict();
  return store_files::replace(*folder, paths.colony_peers, common::dumps_indented(snapshot));
}

}  // namespace oxlan::hive_link
