#include "common/large_blocks.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace oxlan::common::detail {

namespace {

// Blocks within a region start on a cache line.
constexpr std::size_t kBlockAlignment = 64;

std::size_t rounded(std::size_t bytes) {
  return (bytes + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
}

// A mapping of whole 2 MiB pages that blocks are carved from, front to back: a block that fits
// in the room the blocks before left costs no page fault and no system call of its own. The
// mapping goes when its last block does.
struct Region {
  std::uintptr_t start = 0;
  std::size_t size = 0;
  std::size_t used = 0;  // the end of the last block carved
  std::size_t live = 0;  // blocks not yet given back
};

struct Regions {
  std::mutex mutex;
  std::vector<Region> all;  // the newest, whose room new blocks take, last
};

// Never destroyed: a block may be given back by a static object's destructor.
Regions& regions() {
  static auto* const known = new Regions;
  return *known;
}

std::uintptr_t map_region(std::size_t size) {
  // Mapped with one block to spare, then trimmed to an aligned run: huge pages need it.
  const std::size_t spare = size + kLargeBlock;
  if (spare < size) throw std::bad_alloc();
  void* mapped = ::mmap(nullptr, spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::uintptr_t tail = aligned + size;
  if (tail < start + spare) ::munmap(reinterpret_cast<void*>(tail), start + spare - tail);
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // only advice: it works the same without
  return aligned;
}

}  // namespace

void* map_large_block(std::size_t bytes) {
  const std::size_t size = rounded(bytes);
  if (size < bytes) throw std::bad_alloc();
  Regions& known = regions();
  const std::lock_guard lock(known.mutex);
  if (!known.all.empty()) {
    Region& newest = known.all.back();
    const std::size_t at = (newest.used + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
    if (at <= newest.size && bytes <= newest.size - at) {
      newest.used = at + bytes;
      ++newest.live;
      return reinterpret_cast<void*>(newest.start + at);
    }
  }
  known.all.reserve(known.all.size() + 1);  // before the mapping, which nothing else would own
  const std::uintptr_t start = map_region(size);
  known.all.push_back(Region{start, size, bytes, 1});
  return reinterpret_cast<void*>(start);
}

void unmap_large_block(void* block, std::size_t bytes) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(block);
  Regions& known = regions();
  const std::lock_guard lock(known.mutex);
  for (auto region = known.all.begin(); region != known.all.end(); ++region) {
    if (at < region->start || at - region->start >= region->size) continue;
    // The last block carved gives its room back to the next one.
    if (at - region->start + bytes == region->used) region->used = at - region->start;
    if (--region->live == 0) {
      ::munmap(reinterpret_cast<void*>(region->start), region->size);
      known.all.erase(region);
      return;
    }
    // The mapping stays for its other blocks, but the whole pages of this one go back to the
    // system now: a long-lived small block never holds a large one's memory.
    const std::uintptr_t first = (at + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
    const std::uintptr_t last = (at + bytes) / kLargeBlock * kLargeBlock;
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    return;
  }
}

}  // namespace oxlan::common::detail
