#include "common/large_blocks.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace oxlan::common::detail {

namespace {

std::size_t rounded(std::size_t bytes) {
  return (bytes + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
}

}  // namespace

void* map_large_block(std::size_t bytes) {
  const std::size_t size = rounded(bytes);
  if (size < bytes) throw std::bad_alloc();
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
  void* block = reinterpret_cast<void*>(aligned);
  ::madvise(block, size, MADV_HUGEPAGE);  // only advice: without huge pages it works the same
  return block;
}

void unmap_large_block(void* block, std::size_t bytes) noexcept {
  ::munmap(block, rounded(bytes));
}

}  // namespace oxlan::common::detail
