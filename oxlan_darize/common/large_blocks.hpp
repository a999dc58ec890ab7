#pragma once
// An allocator for large arrays that are filled once, such as the index of a big store or the
// lower-cased head of a file. A block of 128 KiB or more comes from a mapping of whole 2 MiB
// pages, aligned so that the system may back it with huge pages: filling it then costs one page
// fault per 2 MiB instead of one per 4 KiB, and on some machines (virtual ones that back guest
// memory lazily) those faults cost more than the work that fills the block. A block that fits in
// the room the newest mapping's blocks left is carved from it, and costs no fault at all; a
// mapping goes when its last block does. Smaller blocks come from the heap as usual.

#include <cstddef>
#include <memory>
#include <new>
#include <string>

namespace oxlan::common {

namespace detail {
inline constexpr std::size_t kLargeBlock = std::size_t{2} << 20;   // the unit of the mappings
inline constexpr std::size_t kLargeFrom = std::size_t{128} << 10;  // the smallest block mapped
// A block of `bytes` from such a mapping (a new one starts on a kLargeBlock boundary); throws
// std::bad_alloc when there is none. Safe to call from any thread.
void* map_large_block(std::size_t bytes);
// Gives back a block map_large_block gave for `bytes`.
void unmap_large_block(void* block, std::size_t bytes) noexcept;
}  // namespace detail

// How many bytes a block asked for `bytes` may as well have: whole 2 MiB pages, which a string
// that may grow reserves at once.
inline std::size_t large_block_room(std::size_t bytes) {
  if (bytes < detail::kLargeFrom || bytes > static_cast<std::size_t>(-1) - detail::kLargeBlock) return bytes;
  return (bytes + detail::kLargeBlock - 1) / detail::kLargeBlock * detail::kLargeBlock;
}

template <class T>
struct LargeBlockAllocator {
  using value_type = T;

  LargeBlockAllocator() = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = count * sizeof(T);
    if (bytes < detail::kLargeFrom) return std::allocator<T>().allocate(count);
    return static_cast<T*>(detail::map_large_block(bytes));
  }
  void deallocate(T* block, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < detail::kLargeFrom) {
      std::allocator<T>().deallocate(block, count);
    } else {
      detail::unmap_large_block(block, bytes);
    }
  }

  template <class U>
  bool operator==(const LargeBlockAllocator<U>&) const noexcept {
    return true;
  }
};

using LargeBlockString = std::basic_string<char, std::char_traits<char>, LargeBlockAllocator<char>>;

}  // namespace oxlan::common
