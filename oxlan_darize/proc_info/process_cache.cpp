#include "proc_info/process_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/owned_fd.hpp"
#include "proc_info/errors.hpp"

namespace oxlan::proc_info {

namespace {

// Descriptors kept open for tree members' stat files; beyond it members are read the long way.
constexpr std::size_t kMaxOpenStats = 128;
// Looks after which a stat file no look has read again is closed.
constexpr unsigned long kOpenStatLooks = 32;

bool same(const ProcessEntry& a, const ProcessEntry& b) {
  return a.parent == b.parent && a.name == b.name && a.start_time == b.start_time;
}

}  // namespace

ProcessCache::ProcessCache(std::filesystem::path proc_root) : proc_root_(std::move(proc_root)) {}

ProcessCache::~ProcessCache() {
  for (const auto& [pid, open] : open_stats_) ::close(open.fd);
}

void ProcessCache::release(pid_t pid) {
  const auto held = open_stats_.find(pid);
  if (held == open_stats_.end()) return;
  ::close(held->second.fd);
  open_stats_.erase(held);
}

common::Expected<ProcessEntry> ProcessCache::reread(int dir_fd, pid_t pid) {
  if (const auto held = open_stats_.find(pid); held != open_stats_.end()) {
    held->second.last_look = looks_;
    if (std::optional<ProcessEntry> entry = read_open_stat(dir_fd, held->second.fd, pid)) return std::move(*entry);
    release(pid);  // that process ended; the id may belong to another one now
  }
  const int fd = open_proc_stat(dir_fd, pid);
  if (fd < 0) return read_stat_at(dir_fd, pid);  // read again, for why it cannot be
  std::optional<ProcessEntry> entry = read_open_stat(dir_fd, fd, pid);
  if (entry && open_stats_.size() < kMaxOpenStats) {
    open_stats_.emplace(pid, OpenStat{fd, looks_});
  } else {
    ::close(fd);
  }
  if (!entry) return read_stat_at(dir_fd, pid);
  return std::move(*entry);
}

ProcessTable ProcessCache::scan() {
  const std::lock_guard lock(mutex_);
  const common::OwnedFd dir(::open(proc_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return ProcessTable::from_entries(scan_locked(dir.get()).entries);
}

ProcessCache::Listing ProcessCache::scan_locked(int dir_fd) {
  Listing listing;
  std::vector<ProcessEntry>& entries = listing.entries;
  if (dir_fd < 0) {
    const int error = errno;
    if (own_read_failure(error)) {
      listing.failure = "cannot open " + proc_root_.string() + ": " + std::generic_category().message(error);
    }
    remembered_.clear();
    return listing;
  }
  std::unordered_map<pid_t, Remembered> seen;
  seen.reserve(remembered_.size() + 16);
  const int error = for_each_process(dir_fd, [&](pid_t pid, ino_t inode) {
    const auto known = remembered_.find(pid);
    if (known != remembered_.end() && known->second.inode == inode) {
      entries.push_back(known->second.entry);
      seen.emplace(pid, std::move(known->second));
      return;
    }
    common::Expected<ProcessEntry> fresh = read_stat_at(dir_fd, pid);
    if (!fresh) {
      // Vanished or damaged: skipped, the scan goes on. One we could not read is not skipped
      // silently: the table misses it.
      if (fresh.error_code() == ProcInfoError::kOtherFailure && !listing.failure) {
        listing.failure = "cannot read " + (proc_root_ / fresh.error()).string();
      }
      return;
    }
    entries.push_back(*fresh);
    seen.emplace(pid, Remembered{inode, std::move(*fresh)});
  });
  if (own_read_failure(error) && !listing.failure) {
    listing.failure = "cannot list " + proc_root_.string() + ": " + std::generic_category().message(error);
  }
  // A listing cut short keeps what it read; what it did not reach is read again next time.
  if (error == 0) {
    remembered_ = std::move(seen);
    std::vector<pid_t> done;
    for (const auto& [pid, open] : open_stats_) {
      if (!remembered_.contains(pid) || looks_ - open.last_look > kOpenStatLooks) done.push_back(pid);
    }
    for (const pid_t pid : done) release(pid);
  }
  return listing;
}

ProcessTable ProcessCache::scan_tree(pid_t root, std::size_t limit) {
  common::Expected<ProcessTable> table = read_tree(root, limit);
  return table ? std::move(*table) : ProcessTable{};
}

common::Expected<ProcessTable> ProcessCache::read_tree(pid_t root, std::size_t limit) {
  return read_trees({root}, limit + 1);
}

common::Expected<ProcessTable> ProcessCache::read_trees(const std::vector<pid_t>& roots, std::size_t limit) {
  const std::lock_guard lock(mutex_);
  ++looks_;
  const common::OwnedFd dir(::open(proc_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Listing listing = scan_locked(dir.get());
  if (listing.failure) return common::Error{*listing.failure, ProcInfoError::kOtherFailure};
  std::vector<ProcessEntry>& entries = listing.entries;
  ProcessTable table = ProcessTable::from_entries(entries);
  if (dir.get() < 0) return table;
  // Where each process stands in `entries`: a look at thousands of members costs each one read.
  std::unordered_map<pid_t, std::size_t> place;
  place.reserve(entries.size());
  for (std::size_t at = 0; at < entries.size(); ++at) place.emplace(entries[at].pid, at);
  std::unordered_set<pid_t> refreshed;
  // A refreshed member may have left the tree or changed its name; a second pass reads the
  // members that the corrected table brings in.
  for (int pass = 0; pass < 3; ++pass) {
    bool changed = false;
    bool reread_any = false;
    for (const pid_t pid : table.trees(roots, limit)) {
      if (!refreshed.insert(pid).second) continue;
      const auto at = place.find(pid);
      if (at == place.end()) continue;
      common::Expected<ProcessEntry> fresh = reread(dir.get(), pid);
      ProcessEntry& held = entries[at->second];
      reread_any = true;
      if (!fresh) {
        if (fresh.error_code() == ProcInfoError::kOtherFailure) {
          return common::Error{"cannot read " + (proc_root_ / fresh.error()).string(), ProcInfoError::kOtherFailure};
        }
        changed = true;
        // Gone since the listing: out of every tree. The last entry takes its place.
        const std::size_t gone = at->second;
        place.erase(at);
        if (gone + 1 != entries.size()) {
          entries[gone] = std::move(entries.back());
          place[entries[gone].pid] = gone;
        }
        entries.pop_back();
        remembered_.erase(pid);
        continue;
      }
      // The figures of this moment (processor time, resident memory, state) always replace the
      // remembered ones; only a new parent, name or start can change who belongs to the tree.
      if (!same(*fresh, held)) changed = true;
      held = *fresh;
      if (const auto memory = remembered_.find(pid); memory != remembered_.end()) memory->second.entry = *fresh;
    }
    if (reread_any) table = ProcessTable::from_entries(entries);
    if (!changed) break;
  }
  return table;
}

}  // namespace oxlan::proc_info
