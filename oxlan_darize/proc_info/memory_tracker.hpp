#pragma once
// The memory a process tree holds, each page once however many of its processes map it: the
// sum of the members' proportional set sizes (PSS, /proc/<pid>/smaps_rollup), in which a page
// mapped by n processes counts 1/n in each. The resident sizes alone would count the libraries
// and the copy-on-write memory of a forking tree once per process: a hundred small workers
// would pass any limit.
//
// Reading a PSS costs the kernel a walk of the process's page tables (tens of microseconds for a
// small process, milliseconds for a large one), so a look reads only what its figure needs, while
// every member counts a share read of its own at every look, however many the tree holds. A member
// new to the tree is read at the look that finds it; the whole tree at its first look, once
// kPssMaxAge passed, and as soon as its figure may be above what it holds by more than a sixteenth
// (and 4 MiB). Between whole readings the figure errs upwards only:
// - a member counts its last share plus what it gained since, in resident pages or in pages it
//   faulted in, whichever is more (a page a member copies from one it shared adds a fault but no
//   resident page, and the whole page to the tree), and what it gave back counts on (pages it no
//   longer maps may be mapped by others, whose shares of them grew as its fell);
// - a member that left counts its last figure on (its share of what it shared falls to the
//   others);
// - a member that joined took its share of what it shares from the others' (a forked child
//   shares its parent's pages), whose readings stand.
// The margin is what the members moved since their readings, what those that left count on, and
// what those that joined counted at their first look: short-lived children of a large tree are
// read alone until it passes. A process whose PSS cannot be read (another user's, or one that made
// itself non-dumpable) counts with its whole resident size, never less than it holds: a figure from
// statm ("resident minus shared") would leave out shared memory it made itself, memfd or /dev/shm
// mappings, so it could hide memory by making itself unreadable.
//
// Memory the tree holds in files of a memory file system (memfds, /dev/shm) that it keeps open
// counts too, each file once: a file's pages need no mapping to be memory. So do the SysV shared
// memory segments it made, attached or not. What members map of such a file or segment is in
// their shares already, so each counts what it holds beyond its pages mapped in the tree: while
// the tree holds any, the members that map shared memory are read by mapping
// (/proc/<pid>/smaps), which tells each one's pages apart.

#include <sys/types.h>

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

// Seconds after which a tree is read again whatever its members did.
inline constexpr double kPssMaxAge = 30.0;

// The "Pss:" figure of a smaps_rollup text, in kibibytes.
std::optional<std::uint64_t> parse_pss_kib(std::string_view smaps_rollup);

// A file by its device (st_dev) and inode.
using FileId = std::pair<std::uint64_t, std::uint64_t>;
// The device of the FileId that stands for a SysV shared memory segment among a tree's held
// files, whose inode is then the segment's id: no file system has it. (A segment's mappings name
// the kernel's own memory mount, which memfds share, and their inode is the segment's id.)
inline constexpr std::uint64_t kSharedSegmentDevice = ~std::uint64_t{0};

// A file of a memory file system that a tree holds open (or a SysV segment it made), and the
// memory it holds.
struct HeldFile {
  FileId id;
  std::uint64_t allocated_kib = 0;  // its allocated blocks
};

// One process's proportional set read by mapping (a /proc/<pid>/smaps text): the sum of the
// mappings' "Pss:" figures, and that of the shared mappings of each file and of each SysV segment
// (by its id), in kibibytes.
struct MappedShares {
  std::uint64_t pss_kib = 0;
  std::map<FileId, std::uint64_t> shared_files;
  std::map<std::uint64_t, std::uint64_t> shared_segments;
};
// Mapping headers carry the device as "major:minor" in hexadecimal; the ids are st_dev values.
std::optional<MappedShares> parse_smaps(std::string_view smaps);

class MemoryTracker {
 public:
  MemoryTracker(std::filesystem::path proc_root, const common::Clock& clock);

  // Mebibytes held by the tree whose root is `members.front()`; the entries (root first) were
  // read during this look, so their resident sizes and faults are those of this moment. `held`:
  // the files of memory file systems the tree holds open and the SysV segments it made, each once.
  double tree_mb(const std::vector<ProcessEntry>& members, const std::vector<HeldFile>& held = {});

 private:
  using Key = std::pair<pid_t, std::uint64_t>;  // pid and start time: a reused id starts afresh
  struct Reading {
    std::uint64_t rss_pages = 0;           // when it was read
    std::uint64_t faults = 0;              // when it was read
    std::optional<std::uint64_t> pss_kib;  // none: refused
    // Its share of shared memory mappings (the rollup's "Pss_Shmem:"); none: not told.
    std::optional<std::uint64_t> shmem_kib;
    // Read by mapping: its shares of the files it maps shared; none: read as a whole.
    std::optional<std::map<FileId, std::uint64_t>> shared_files;
    double used = 0.0;  // monotonic seconds it was last counted
  };
  struct Tree {
    // Its members at its last look, ascending, each with the kibibytes it counted then.
    std::vector<std::pair<Key, std::uint64_t>> members;
    std::optional<double> last_pass;  // monotonic seconds of the last whole reading
    // Since then: what the members that left counted at their last look (counted on), and how
    // far the figure may be above what the tree holds (that, and what the members that joined
    // counted at their first look).
    std::uint64_t carried_kib = 0;
    std::uint64_t margin_kib = 0;
    double used = 0.0;
  };
  // Reads a member: by mapping when `by_mapping`, else its rollup.
  Reading read(const ProcessEntry& member, bool by_mapping, double now) const;
  // The kibibytes `member` counts by `reading` (none: not read, or refused: all it holds).
  static std::uint64_t counted_kib(const ProcessEntry& member, const Reading* reading);
  void forget_old(double now);

  std::filesystem::path proc_root_;
  const common::Clock& clock_;
  std::mutex mutex_;
  std::map<Key, Reading> readings_;
  std::map<Key, Tree> trees_;  // by root
};

}  // namespace oxlan::proc_info
