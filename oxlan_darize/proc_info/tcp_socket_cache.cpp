#include "proc_info/tcp_socket_cache.hpp"

#include <sys/xattr.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace oxlan::proc_info {

namespace {

constexpr int kSynSent = 2;
constexpr int kSynRecv = 3;
constexpr double kSocketForgetAfter = 60.0;
// Settled sockets asked about one by one; with more, one dump costs less.
constexpr std::size_t kMaxLookUps = 64;

}  // namespace

TcpSocketCache::TcpSocketCache(std::shared_ptr<TcpSocketSource> source, std::filesystem::path proc_root,
                               const common::Clock& clock, double refresh_seconds)
    : source_(std::move(source)), proc_root_(std::move(proc_root)), clock_(clock), refresh_seconds_(refresh_seconds) {}

TcpSocketCache::Kind TcpSocketCache::classify(const HeldSocket& socket) const {
  // The socket file system names each socket's protocol; a UNIX or UDP socket never shows in a
  // TCP dump and needs none.
  const std::filesystem::path link = proc_root_ / std::to_string(socket.pid) / "fd" / std::to_string(socket.fd);
  char name[32] = {};
  const ssize_t size = ::getxattr(link.c_str(), "system.sockprotoname", name, sizeof name - 1);
  if (size <= 0) return Kind::kUnknown;
  const std::string_view protocol(name, static_cast<std::size_t>(size));
  return protocol.substr(0, 3) == "TCP" ? Kind::kTcp : Kind::kOther;
}

bool TcpSocketCache::settled(const Entry& entry) {
  if (entry.kind == Kind::kOther) return true;
  // Connected (or listening), a socket is only asked about at its two ends on later looks (it
  // may be disconnected and connected elsewhere); before that it is looked for in a dump again.
  return entry.seen_in_dump && entry.row && entry.row->state != kSynSent && entry.row->state != kSynRecv;
}

bool TcpSocketCache::still_where_seen(const std::vector<std::uint64_t>& inodes) {
  if (inodes.size() > kMaxLookUps) return false;
  std::vector<DiagSocket> rows;
  rows.reserve(inodes.size());
  for (const std::uint64_t inode : inodes) rows.push_back(*entries_.at(inode).row);
  const std::optional<std::vector<bool>> same = source_->still_connected(rows);
  ++look_ups_;
  return same && same->size() == rows.size() && std::all_of(same->begin(), same->end(), [](bool yes) { return yes; });
}

common::Expected<std::vector<DiagSocket>> TcpSocketCache::rows_for(const std::vector<HeldSocket>& held) {
  const std::lock_guard lock(mutex_);
  const double now = clock_.monotonic();
  bool need_dump = !held.empty() && (!last_dump_ || now - *last_dump_ >= refresh_seconds_);
  std::vector<std::uint64_t> connected;
  std::unordered_set<std::uint64_t> listed;
  for (const HeldSocket& socket : held) {
    auto [at, added] = entries_.try_emplace(socket.inode);
    Entry& entry = at->second;
    if (added) entry.kind = classify(socket);
    entry.last_held = now;
    if (!settled(entry)) {
      need_dump = true;
    } else if (entry.kind != Kind::kOther && listed.insert(socket.inode).second) {
      connected.push_back(socket.inode);
    }
  }
  if (!need_dump && !connected.empty()) need_dump = !still_where_seen(connected);
  if (need_dump) {
    common::Expected<std::vector<DiagSocket>> dump = source_->tcp_sockets();
    if (!dump) return dump.take_error();
    ++dumps_;
    last_dump_ = now;
    // Sockets no watched process has held for a while are forgotten.
    std::erase_if(entries_, [now](const auto& item) { return now - item.second.last_held > kSocketForgetAfter; });
    for (auto& [inode, entry] : entries_) {
      if (entry.kind == Kind::kOther) continue;
      entry.row.reset();
      entry.seen_in_dump = true;
    }
    for (std::size_t i = 0; i < dump->size(); ++i) {
      DiagSocket& socket = (*dump)[i];
      const auto entry = entries_.find(socket.inode);
      if (socket.inode == 0 || entry == entries_.end() || entry->second.kind == Kind::kOther) continue;
      entry->second.row = std::move(socket);
      entry->second.position = i;
    }
  }
  std::vector<const Entry*> found;
  std::unordered_set<std::uint64_t> given;
  for (const HeldSocket& socket : held) {
    const auto entry = entries_.find(socket.inode);
    if (entry == entries_.end() || !entry->second.row || entry->second.row->state == kTcpListen) continue;
    if (given.insert(socket.inode).second) found.push_back(&entry->second);
  }
  std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) { return a->position < b->position; });
  std::vector<DiagSocket> rows;
  rows.reserve(found.size());
  for (const Entry* entry : found) rows.push_back(*entry->row);
  return rows;
}

}  // namespace oxlan::proc_info
