#include "common/large_blocks.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace oxlan::common {
namespace {

// Large blocks behave as ordinary memory while a container grows through small and large
// sizes, each new block carved after the last or from a mapping of its own; small ones come from
// the heap.
TEST(LargeBlocks, ContainersGrowThroughSmallAndLargeBlocks) {
  std::vector<std::uint64_t, LargeBlockAllocator<std::uint64_t>> numbers;
  for (std::uint64_t i = 0; i < 700'000; ++i) numbers.push_back(i * 3);  // ends over 4 MiB
  ASSERT_GE(numbers.capacity() * sizeof(std::uint64_t), detail::kLargeFrom);
  for (std::uint64_t i = 0; i < numbers.size(); i += 9'999) EXPECT_EQ(numbers[i], i * 3);

  LargeBlockString text;
  text.reserve(3 << 20);
  for (int i = 0; i < 400'000; ++i) text.append("0123456789");  // grows past the reserve
  EXPECT_EQ(text.size(), 4'000'000u);
  EXPECT_EQ(text.substr(3'999'990), "0123456789");
  text.shrink_to_fit();
  EXPECT_EQ(text.size(), 4'000'000u);

  LargeBlockString small = "short";
  small += " text";
  EXPECT_EQ(small, "short text");
}

// Blocks share a mapping while they fit in its room, each on a cache line of its own and clear
// of the others; the last one's room is taken again once it is given back, and a new mapping
// starts on a huge-page boundary.
TEST(LargeBlocks, BlocksAreCarvedFromTheNewestMappingWhileTheyFit) {
  const auto address = [](void* block) { return reinterpret_cast<std::uintptr_t>(block); };
  // A block of a whole mapping first, so that the next one needs a mapping of its own.
  void* whole = detail::map_large_block(detail::kLargeBlock);
  void* first = detail::map_large_block(200'001);
  EXPECT_EQ(address(first) % detail::kLargeBlock, 0u);
  void* second = detail::map_large_block(300'000);
  EXPECT_EQ(address(second), address(first) + 200'064);
  std::memset(first, 1, 200'001);
  std::memset(second, 2, 300'000);
  EXPECT_EQ(static_cast<unsigned char*>(first)[200'000], 1);

  detail::unmap_large_block(second, 300'000);
  void* again = detail::map_large_block(100'000);
  EXPECT_EQ(again, second);
  // Too large for the room left: a mapping of its own.
  void* large = detail::map_large_block(detail::kLargeBlock - 100'000);
  EXPECT_EQ(address(large) % detail::kLargeBlock, 0u);
  EXPECT_NE(address(large), address(first));
  std::memset(large, 3, detail::kLargeBlock - 100'000);
  EXPECT_EQ(static_cast<unsigned char*>(first)[0], 1);

  detail::unmap_large_block(whole, detail::kLargeBlock);
  detail::unmap_large_block(first, 200'001);
  detail::unmap_large_block(again, 100'000);
  detail::unmap_large_block(large, detail::kLargeBlock - 100'000);
}

// A large block given back while a later one keeps its mapping returns its whole pages to the
// system at once.
TEST(LargeBlocks, AGivenBackBlockReleasesItsWholePagesThoughItsMappingStays) {
  const std::size_t large = 2 * detail::kLargeBlock + 100;
  void* whole = detail::map_large_block(detail::kLargeBlock);  // the next block starts a mapping
  auto* first = static_cast<unsigned char*>(detail::map_large_block(large));
  auto* kept = static_cast<unsigned char*>(detail::map_large_block(detail::kLargeFrom));
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(first) % detail::kLargeBlock, 0u);
  ASSERT_GT(kept, first);
  std::memset(first, 7, large);
  std::memset(kept, 9, detail::kLargeFrom);
  const std::size_t pages = 2 * detail::kLargeBlock / 4096;
  const auto resident = [&] {
    std::vector<unsigned char> residence(pages);
    EXPECT_EQ(::mincore(first, 2 * detail::kLargeBlock, residence.data()), 0);
    return static_cast<std::size_t>(
        std::count_if(residence.begin(), residence.end(), [](unsigned char r) { return r & 1; }));
  };
  EXPECT_EQ(resident(), pages);
  detail::unmap_large_block(first, large);
  EXPECT_EQ(resident(), 0u);
  EXPECT_EQ(kept[detail::kLargeFrom - 1], 9);
  detail::unmap_large_block(kept, detail::kLargeFrom);
  detail::unmap_large_block(whole, detail::kLargeBlock);
}

// Threads that take and give back blocks of many sizes side by side each keep what they wrote:
// no two blocks that live at once overlap.
TEST(LargeBlocks, BlocksTakenOnManyThreadsNeverOverlap) {
  std::vector<std::thread> threads;
  std::atomic<int> damaged{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &damaged] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::vector<std::pair<unsigned char*, std::size_t>> held;
      int taken = 0;
      for (int round = 0; round < 300; ++round) {
        if (held.size() < 4 && random() % 3 != 0) {
          const std::size_t size = detail::kLargeFrom + random() % (std::size_t{900} << 10);
          auto* block = static_cast<unsigned char*>(detail::map_large_block(size));
          std::memset(block, t * 16 + taken++ % 16, size);
          held.emplace_back(block, size);
        } else if (!held.empty()) {
          const std::size_t pick = random() % held.size();
          const auto [block, size] = held[pick];
          const auto mark = static_cast<unsigned char>(block[0]);
          if (block[size / 2] != mark || block[size - 1] != mark) ++damaged;
          detail::unmap_large_block(block, size);
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(pick));
        }
      }
      for (const auto& [block, size] : held) detail::unmap_large_block(block, size);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(damaged.load(), 0);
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
