#pragma once
// The memory a cgroup's processes hold, as the kernel accounts it: a reading of three or four of
// the cgroup's files, whose cost is the same however many processes it holds and however much they
// share (a page is charged once, to the cgroup of the process that first touched it).
//
// Counted: everything the kernel charged to the cgroup (its page counter: memory.current, or
// memory.usage_in_bytes in the v1 hierarchy): anonymous memory, what the run wrote into files of
// memory file systems (tmpfs, /dev/shm, memfds, SysV segments: held open or not, until they are
// removed), and the kernel's memory for it (stacks, page tables, pipe and socket buffers, ...);
// in the v1 hierarchy, where the kernel counts network socket buffers apart, those too
// (memory.kmem.tcp.usage_in_bytes). Left out: the page cache the kernel may drop, of files on
// disk the run read or wrote (memory.stat's file pages less those of memory file systems, of the
// swap cache and those locked in memory), and, on cgroup v2, the kernel's caches it may drop
// (reclaimable slab: the names and inodes of the files looked up).
//
// The figure errs upward only. memory.stat's figures reach the kernel in batches, at most
// kStatLagPages a processor behind the page counter: the page cache left out is taken that much
// smaller than memory.stat says, so a figure that lags never counts less than the cgroup holds.
// Above what it holds the figure may be by that, by what the kernel charged ahead to each
// processor's stock (at most 64 pages a processor), and, in the v1 hierarchy, by the kernel's
// caches it may drop, which it does not tell apart there.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace oxlan::proc_info {

// How far memory.stat may lag behind the page counter, in pages, for each processor.
inline constexpr std::uint64_t kStatLagPages = 128;
// That in bytes on this machine.
std::uint64_t stat_lag_bytes();

// The files a cgroup keeps its memory accounting in: cgroup v2's, or the v1 memory controller's.
enum class CgroupMemoryFiles { kV2, kV1 };

// The kibibytes a cgroup's processes hold, from one reading of its files: `usage` (the page
// counter, in bytes), `stat` (memory.stat), `sockets` (v1: the socket buffers, in bytes; empty
// where there is no such file), with `lag_bytes` (the most memory.stat may lag behind). Nothing
// when `usage` or `sockets` is not one number, or `stat` not lines of a name and a number; a
// figure memory.stat does not give leaves nothing out on its account.
std::optional<std::uint64_t> cgroup_memory_kib(CgroupMemoryFiles files, std::string_view usage, std::string_view stat,
                                               std::string_view sockets, std::uint64_t lag_bytes);

// One reading of a cgroup: the memory its processes hold, and the threads it lists then
// (ascending).
struct CgroupMemoryReading {
  std::uint64_t kib = 0;
  std::vector<pid_t> threads;
};

// The memory accounting of one cgroup, by descriptors of its own.
class CgroupMemory {
 public:
  // The accounting of the cgroup whose folder is open at `folder` (its files are opened now);
  // an error when the folder keeps none.
  static common::Expected<CgroupMemory> open(int folder);
  CgroupMemory(CgroupMemory&& other) noexcept;
  CgroupMemory& operator=(CgroupMemory&& other) noexcept;
  CgroupMemory(const CgroupMemory&) = delete;
  CgroupMemory& operator=(const CgroupMemory&) = delete;
  ~CgroupMemory();

  CgroupMemoryFiles files() const { return files_; }
  // Reads the memory and the threads; an error names what could not be read.
  common::Expected<CgroupMemoryReading> read() const;

 private:
  CgroupMemory() = default;
  void close_all();

  CgroupMemoryFiles files_ = CgroupMemoryFiles::kV2;
  int folder_ = -1;
  int usage_ = -1;
  int stat_ = -1;
  int sockets_ = -1;  // v1 only, where the kernel has it
};

}  // namespace oxlan::proc_info
