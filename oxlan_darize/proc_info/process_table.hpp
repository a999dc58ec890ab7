#pragma once
// The machine's processes as a parent map, read from /proc. The table remembers what it read
// so that a look costs one listing of /proc plus the stat files of processes it has not seen
// before; the processes of a watched tree are read afresh on every look.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "proc_info/proc_files.hpp"

namespace oxlan::proc_info {

struct ProcessEntry {
  int pid = 0;
  int ppid = 0;
  std::string name;  // the kernel's short name, as raw bytes
  std::uint64_t start_ticks = 0;
};

// One look at the process table.
class ParentMap {
 public:
  const ProcessEntry* find(int pid) const;
  // Direct children of `pid`, in the order /proc listed them.
  std::vector<const ProcessEntry*> children(int pid) const;
  // Every process below `root` (never `root` itself), parents before their children, at most
  // `limit` of them.
  std::vector<const ProcessEntry*> descendants(int root, std::size_t limit = kMaxDescendants) const;
  const std::vector<ProcessEntry>& entries() const { return entries_; }

 private:
  friend class ProcessTable;
  void index();
  std::vector<ProcessEntry> entries_;  // listing order
  std::unordered_map<int, std::size_t> by_pid_;
  std::unordered_map<int, std::vector<std::size_t>> by_parent_;
};

class ProcessTable {
 public:
  explicit ProcessTable(std::filesystem::path proc_root);
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;

  // Every process of the machine.
  ParentMap scan();
  // As scan(), with `root` and every process below it (at most `limit`) read afresh, so their
  // parents and names are current even when a remembered process was re-parented or exec'd.
  ParentMap scan_tree(int root, std::size_t limit = kMaxDescendants);

 private:
  struct Remembered {
    ino_t inode = 0;  // of /proc/<pid>: a new process under a reused id gets a new folder
    ProcessEntry entry;
  };
  ParentMap scan_locked(int dir_fd);
  std::optional<ProcessEntry> read_entry(int dir_fd, int pid) const;

  std::filesystem::path proc_root_;
  std::mutex mutex_;
  std::unordered_map<int, Remembered> remembered_;
};

}  // namespace oxlan::proc_info
