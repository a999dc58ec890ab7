#include "common/large_blocks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/text.hpp"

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

// The lower-casing of a long text into a large block is the ordinary one, also where the text
// grows (U+0130 takes three bytes for two) past the room first taken.
TEST(LargeBlocks, LowerCasingALongTextMatchesTheOrdinaryOne) {
  std::string text;
  while (text.size() < (std::size_t{300} << 10)) text += "ΟΔΟΣ \xC4\xB0STANBUL Straße ΣΑΣ. ";
  const LargeBlockString lowered = text::lower_large(text);
  EXPECT_EQ(std::string_view(lowered), text::lower(text));
  EXPECT_GT(lowered.size(), text.size());
  EXPECT_EQ(std::string_view(text::lower_large("ASCII Only")), "ascii only");
}

}  // namespace
}  // namespace oxlan::common
