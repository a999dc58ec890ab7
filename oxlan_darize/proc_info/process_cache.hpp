#pragma once
// The machine's processes as a ProcessTable, read from /proc by a reader that
// remembers what it read: a look costs one listing of /proc plus the stat files of processes
// it has not seen before (a full read costs 15-25 us a process, milliseconds on a busy
// machine), and the processes of a watched tree are read afresh on every look, through stat
// files it keeps open for them (a re-read is then one system call, and a process that ended
// answers so even when its id was handed on).

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/expected.hpp"
#include "proc_info/process_table.hpp"

namespace oxlan::proc_info {

class ProcessCache {
 public:
  explicit ProcessCache(std::filesystem::path proc_root);
  ~ProcessCache();
  ProcessCache(const ProcessCache&) = delete;
  ProcessCache& operator=(const ProcessCache&) = delete;

  // Every process of the machine.
  ProcessTable scan();
  // As scan(), with `root` and every process below it (at most `limit`) read afresh, so their
  // parents and names are current even when a remembered process was re-parented or exec'd,
  // and their processor time and resident memory are those of this moment.
  ProcessTable scan_tree(pid_t root, std::size_t limit = kMaxTreeProcesses);
  // The same, or why this program could not read the machine's processes (no descriptor, no
  // memory ...: own_read_failure), which leaves the table short of processes that are there:
  // "cannot open /proc: Too many open files".
  common::Expected<ProcessTable> read_tree(pid_t root, std::size_t limit = kMaxTreeProcesses);
  // The same with every one of `roots` and every process below them read afresh (at most `limit`
  // in all, roots and what is below them, as ProcessTable::trees takes them).
  common::Expected<ProcessTable> read_trees(const std::vector<pid_t>& roots, std::size_t limit);

 private:
  struct Remembered {
    ino_t inode = 0;  // of /proc/<pid>: a new process under a reused id gets a new folder
    ProcessEntry entry;
  };
  // The processes of one listing, and what this program could not read of them.
  struct Listing {
    std::vector<ProcessEntry> entries;
    std::optional<std::string> failure;
  };
  Listing scan_locked(int dir_fd);
  // A tree member's stat line, through its kept-open stat file.
  common::Expected<ProcessEntry> reread(int dir_fd, pid_t pid);
  void release(pid_t pid);

  std::filesystem::path proc_root_;
  std::mutex mutex_;
  std::unordered_map<pid_t, Remembered> remembered_;
  struct OpenStat {
    int fd = -1;
    unsigned long last_look = 0;
  };
  // Tree members' stat files, at most kMaxOpenStats; closed when their process ends or no look
  // has wanted them for a while.
  std::unordered_map<pid_t, OpenStat> open_stats_;
  unsigned long looks_ = 0;
};

}  // namespace oxlan::proc_info
