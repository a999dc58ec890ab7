#include "common/large_blocks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace oxlan::common {
namespace {

// Large blocks are aligned for huge pages and behave as ordinary memory while a container grows
// through small and large sizes; small ones come from the heap.
TEST(LargeBlocks, ContainersGrowThroughSmallAndLargeBlocks) {
  std::vector<std::uint64_t, LargeBlockAllocator<std::uint64_t>> numbers;
  for (std::uint64_t i = 0; i < 700'000; ++i) numbers.push_back(i * 3);  // ends over 4 MiB
  ASSERT_GE(numbers.capacity() * sizeof(std::uint64_t), detail::kLargeFrom);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(numbers.data()) % detail::kLargeBlock, 0u);
  for (std::uint64_t i = 0; i < numbers.size(); i += 9'999) EXPECT_EQ(numbers[i], i * 3);

  LargeBlockString text;
  text.reserve(3 << 20);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(text.data()) % detail::kLargeBlock, 0u);
  for (int i = 0; i < 400'000; ++i) text.append("0123456789");  // grows past the reserve
  EXPECT_EQ(text.size(), 4'000'000u);
  EXPECT_EQ(text.substr(3'999'990), "0123456789");
  text.shrink_to_fit();
  EXPECT_EQ(text.size(), 4'000'000u);

  LargeBlockString small = "short";
  small += " text";
  EXPECT_EQ(small, "short text");
}

}  // namespace
}  // namespace oxlan::common
