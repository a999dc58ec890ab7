#include "proc_info/process_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "proc_info/dir_entries.hpp"
#include "proc_info/owned_fd.hpp"
#include "proc_info/text_fields.hpp"

namespace oxlan::proc_info {

namespace {

// Descriptors kept open for tree members' stat files; beyond it members are read the long way.
constexpr std::size_t kMaxOpenStats = 128;
// Looks after which a stat file no look has read again is closed.
constexpr unsigned long kOpenStatLooks = 32;

int open_stat(int dir_fd, pid_t pid) {
  const std::string name = std::to_string(pid) + "/stat";
  // Never blocks: a pipe where the file should be reads as nothing.
  return ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// The stat line behind an open descriptor, from its start; nothing for an ended, damaged or
// foreign entry.
std::optional<common::ProcessEntry> parse_from(int fd, pid_t pid) {
  char buffer[1024];
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const std::size_t wanted = sizeof buffer - size;
    const ssize_t got = ::pread(fd, buffer + size, wanted, static_cast<off_t>(size));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < wanted) break;  // the whole line came in one read
  }
  std::optional<common::ProcessEntry> entry = common::parse_proc_stat(std::string_view(buffer, size));
  if (!entry || entry->pid != pid) return std::nullopt;
  return entry;
}

std::optional<common::ProcessEntry> read_entry(int dir_fd, pid_t pid) {
  const OwnedFd fd(open_stat(dir_fd, pid));
  if (fd.get() < 0) return std::nullopt;
  return parse_from(fd.get(), pid);
}

bool same(const common::ProcessEntry& a, const common::ProcessEntry& b) {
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

std::optional<common::ProcessEntry> ProcessCache::reread(int dir_fd, pid_t pid) {
  if (const auto held = open_stats_.find(pid); held != open_stats_.end()) {
    held->second.last_look = looks_;
    if (std::optional<common::ProcessEntry> entry = parse_from(held->second.fd, pid)) return entry;
    release(pid);  // that process ended; the id may belong to another one now
  }
  const int fd = open_stat(dir_fd, pid);
  if (fd < 0) return std::nullopt;
  std::optional<common::ProcessEntry> entry = parse_from(fd, pid);
  if (entry && open_stats_.size() < kMaxOpenStats) {
    open_stats_.emplace(pid, OpenStat{fd, looks_});
  } else {
    ::close(fd);
  }
  return entry;
}

common::ProcessTable ProcessCache::scan() {
  const std::lock_guard lock(mutex_);
  const OwnedFd dir(::open(proc_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return common::ProcessTable::from_entries(scan_locked(dir.get()));
}

std::vector<common::ProcessEntry> ProcessCache::scan_locked(int dir_fd) {
  std::vector<common::ProcessEntry> entries;
  if (dir_fd < 0) {
    remembered_.clear();
    return entries;
  }
  std::unordered_map<pid_t, Remembered> seen;
  seen.reserve(remembered_.size() + 16);
  const int error = for_each_entry(
      dir_fd,
      [&](std::string_view name, ino_t inode) {
        const std::optional<pid_t> pid = parse_number<pid_t>(name);
        if (!pid || *pid <= 0) return;
        const auto known = remembered_.find(*pid);
        if (known != remembered_.end() && known->second.inode == inode) {
          entries.push_back(known->second.entry);
          seen.emplace(*pid, std::move(known->second));
          return;
        }
        std::optional<common::ProcessEntry> fresh = read_entry(dir_fd, *pid);
        if (!fresh) return;  // vanished or damaged: skipped, the scan goes on
        entries.push_back(*fresh);
        seen.emplace(*pid, Remembered{inode, std::move(*fresh)});
      },
      /*short_read_ends=*/true);
  // A listing cut short keeps what it read; what it did not reach is read again next time.
  if (error == 0) {
    remembered_ = std::move(seen);
    std::vector<pid_t> done;
    for (const auto& [pid, open] : open_stats_) {
      if (!remembered_.contains(pid) || looks_ - open.last_look > kOpenStatLooks) done.push_back(pid);
    }
    for (const pid_t pid : done) release(pid);
  }
  return entries;
}

common::ProcessTable ProcessCache::scan_tree(pid_t root, std::size_t limit) {
  const std::lock_guard lock(mutex_);
  ++looks_;
  const OwnedFd dir(::open(proc_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<common::ProcessEntry> entries = scan_locked(dir.get());
  common::ProcessTable table = common::ProcessTable::from_entries(entries);
  if (dir.get() < 0) return table;
  std::unordered_set<pid_t> refreshed;
  // A refreshed member may have left the tree or changed its name; a second pass reads the
  // members that the corrected table brings in.
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<pid_t> members{root};
    const std::vector<pid_t> below = table.descendants(root, limit);
    members.insert(members.end(), below.begin(), below.end());
    bool changed = false;
    bool reread_any = false;
    for (const pid_t pid : members) {
      if (!refreshed.insert(pid).second || table.find(pid) == nullptr) continue;
      std::optional<common::ProcessEntry> fresh = reread(dir.get(), pid);
      const auto held = std::find_if(entries.begin(), entries.end(), [pid](const auto& e) { return e.pid == pid; });
      reread_any = true;
      if (!fresh) {
        changed = true;
        entries.erase(held);  // gone since the listing: out of every tree
        remembered_.erase(pid);
        continue;
      }
      // The figures of this moment (processor time, resident memory, state) always replace the
      // remembered ones; only a new parent, name or start can change who belongs to the tree.
      if (!same(*fresh, *held)) changed = true;
      *held = *fresh;
      if (const auto memory = remembered_.find(pid); memory != remembered_.end()) memory->second.entry = *fresh;
    }
    if (reread_any) table = common::ProcessTable::from_entries(entries);
    if (!changed) break;
  }
  return table;
}

}  // namespace oxlan::proc_info
