#pragma once
// The memory a process tree holds, each page once however many of its processes map it: the
// sum of the members' proportional set sizes (PSS, /proc/<pid>/smaps_rollup), in which a page
// mapped by n processes counts 1/n in each. The resident sizes alone would count the libraries
// and the copy-on-write memory of a forking tree once per process: a hundred small workers
// would pass any limit.
//
// Reading a PSS costs the kernel a walk of the process's page tables (tens of microseconds for a
// small process, milliseconds for a large one), so each is read again only when its resident
// size moved, a member left the tree (its share of what it shared falls to the others), or it is
// some seconds old; between readings the resident size's growth is added to the last reading.
// A process whose PSS cannot be read (another user's, or one that made itself non-dumpable)
// counts with its whole resident size, never less than it holds: a figure from statm ("resident
// minus shared") would leave out shared memory the agent made itself, memfd or /dev/shm
// mappings, so it could hide its memory by making itself unreadable.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "proc_info/process_table.hpp"

namespace oxlan::proc_info {

// PSS readings one call makes at most, largest processes first; the members left count with
// their last reading, or their resident size when they have none yet.
inline constexpr std::size_t kPssReadsPerLook = 256;
// Seconds after which a reading is taken again whatever the resident size did.
inline constexpr double kPssMaxAge = 10.0;

// The "Pss:" figure of a smaps_rollup text, in kibibytes.
std::optional<std::uint64_t> parse_pss_kib(std::string_view smaps_rollup);

class MemoryTracker {
 public:
  MemoryTracker(std::filesystem::path proc_root, const common::Clock& clock);

  // Mebibytes held by the tree whose root is `members.front()`; the entries (root first) were
  // read during this look, so their resident sizes are those of this moment.
  double tree_mb(const std::vector<ProcessEntry>& members);

 private:
  struct Reading {
    std::uint64_t rss_pages = 0;           // when it was read
    std::optional<std::uint64_t> pss_kib;  // none: refused
    double at = 0.0;                       // monotonic seconds
    double used = 0.0;                     // last asked for
  };
  using Key = std::pair<pid_t, std::uint64_t>;  // pid and start time: a reused id starts afresh
  std::optional<std::uint64_t> read_pss_kib(pid_t pid) const;
  void forget_old(double now);

  std::filesystem::path proc_root_;
  const common::Clock& clock_;
  std::mutex mutex_;
  std::map<Key, Reading> readings_;
  std::map<Key, std::vector<pid_t>> members_;  // per tree root, ascending, at its last look
};

}  // namespace oxlan::proc_info
