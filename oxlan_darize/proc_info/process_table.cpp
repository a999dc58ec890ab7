#include "proc_info/process_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <deque>
#include <unordered_set>
#include <utility>

#include "proc_info/dir_entries.hpp"
#include "proc_info/owned_fd.hpp"

namespace oxlan::proc_info {

namespace {

std::optional<int> pid_of(std::string_view text) {
  int value = 0;
  if (text.empty() || text[0] < '1' || text[0] > '9') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

const ProcessEntry* ParentMap::find(int pid) const {
  const auto it = by_pid_.find(pid);
  return it == by_pid_.end() ? nullptr : &entries_[it->second];
}

std::vector<const ProcessEntry*> ParentMap::children(int pid) const {
  std::vector<const ProcessEntry*> out;
  const auto it = by_parent_.find(pid);
  if (it == by_parent_.end()) return out;
  for (const std::size_t index : it->second) {
    if (entries_[index].pid != pid) out.push_back(&entries_[index]);
  }
  return out;
}

std::vector<const ProcessEntry*> ParentMap::descendants(int root, std::size_t limit) const {
  std::vector<const ProcessEntry*> out;
  std::unordered_set<int> seen{root};
  std::deque<int> pending{root};
  while (!pending.empty() && out.size() < limit) {
    const int parent = pending.front();
    pending.pop_front();
    for (const ProcessEntry* child : children(parent)) {
      if (out.size() >= limit) break;
      if (!seen.insert(child->pid).second) continue;
      out.push_back(child);
      pending.push_back(child->pid);
    }
  }
  return out;
}

void ParentMap::index() {
  by_pid_.clear();
  by_parent_.clear();
  by_pid_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    by_pid_[entries_[i].pid] = i;
    by_parent_[entries_[i].ppid].push_back(i);
  }
}

ProcessTable::ProcessTable(std::filesystem::path proc_root) : proc_root_(std::move(proc_root)) {}

std::optional<ProcessEntry> ProcessTable::read_entry(int dir_fd, int pid) const {
  const std::string name = std::to_string(pid) + "/stat";
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const ssize_t got = ::read(fd, buffer + size, sizeof buffer - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // A vanished or malformed entry is left out; the scan goes on with the next.
  const std::optional<StatFields> fields = parse_stat(std::string_view(buffer, size));
  if (!fields) return std::nullopt;
  return ProcessEntry{pid, fields->ppid, fields->comm, fields->start_ticks};
}

ParentMap ProcessTable::scan() {
  const std::lock_guard lock(mutex_);
  const int dir_fd = ::open(proc_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const OwnedFd closer(dir_fd);
  return scan_locked(dir_fd);
}

ParentMap ProcessTable::scan_locked(int dir_fd) {
  ParentMap map;
  if (dir_fd < 0) {
    remembered_.clear();
    return map;
  }
  std::unordered_map<int, Remembered> seen;
  seen.reserve(remembered_.size() + 16);
  const int error = for_each_entry(dir_fd, [&](std::string_view name, ino_t inode) {
    const std::optional<int> pid = pid_of(name);
    if (!pid) return;
    const auto known = remembered_.find(*pid);
    if (known != remembered_.end() && known->second.inode == inode) {
      map.entries_.push_back(known->second.entry);
      seen.emplace(*pid, std::move(known->second));
      return;
    }
    std::optional<ProcessEntry> fresh = read_entry(dir_fd, *pid);
    if (!fresh) return;
    map.entries_.push_back(*fresh);
    seen.emplace(*pid, Remembered{inode, std::move(*fresh)});
  });
  // A listing cut short keeps what it read; what it did not reach is read again next time.
  if (error == 0) remembered_ = std::move(seen);
  map.index();
  return map;
}

ParentMap ProcessTable::scan_tree(int root, std::size_t limit) {
  const std::lock_guard lock(mutex_);
  const int dir_fd = ::open(proc_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const OwnedFd closer(dir_fd);
  ParentMap map = scan_locked(dir_fd);
  if (dir_fd < 0) return map;
  std::unordered_set<int> refreshed;
  std::unordered_set<int> gone;
  // A refreshed member may have left the tree or changed its name; a second pass reads the
  // members that the corrected map brings in.
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<int> members{root};
    for (const ProcessEntry* entry : map.descendants(root, limit)) members.push_back(entry->pid);
    bool changed = false;
    for (const int pid : members) {
      if (!refreshed.insert(pid).second) continue;
      const auto at = map.by_pid_.find(pid);
      if (at == map.by_pid_.end()) continue;
      std::optional<ProcessEntry> fresh = read_entry(dir_fd, pid);
      ProcessEntry& held = map.entries_[at->second];
      if (!fresh) {
        gone.insert(pid);
        remembered_.erase(pid);
        changed = true;
        continue;
      }
      if (fresh->ppid != held.ppid || fresh->name != held.name || fresh->start_ticks != held.start_ticks) {
        changed = true;
        held = *fresh;
        const auto memory = remembered_.find(pid);
        if (memory != remembered_.end()) memory->second.entry = std::move(*fresh);
      }
    }
    if (!changed) break;
    if (!gone.empty()) {
      std::erase_if(map.entries_, [&](const ProcessEntry& entry) { return gone.contains(entry.pid); });
      gone.clear();
    }
    map.index();
  }
  return map;
}

}  // namespace oxlan::proc_info
