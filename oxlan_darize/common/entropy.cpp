#include "common/entropy.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace oxlan::common {

void EntropyCounter::add(std::string_view data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t size = data.size();
  // Blocks small enough for 32-bit sub-counters.
  constexpr std::size_t kBlock = std::size_t{1} << 30;
  while (size > 0) {
    const std::size_t take = std::min(size, kBlock);
    count_block(bytes, take);
    bytes += take;
    size -= take;
  }
}

void EntropyCounter::count_block(const unsigned char* data, std::size_t size) {
  // Four sub-histograms, fed from two words at a time: consecutive equal bytes would otherwise
  // make every increment wait for the previous store to the same counter.
  std::uint32_t histograms[4][256] = {};
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    std::uint64_t first;
    std::uint64_t second;
    std::memcpy(&first, data + i, 8);
    std::memcpy(&second, data + i + 8, 8);
    for (int shift = 0; shift < 64; shift += 16) {
      ++histograms[0][(first >> shift) & 0xFF];
      ++histograms[1][(second >> shift) & 0xFF];
      ++histograms[2][(first >> (shift + 8)) & 0xFF];
      ++histograms[3][(second >> (shift + 8)) & 0xFF];
    }
  }
  for (; i < size; ++i) ++histograms[0][data[i]];

  std::array<bool, 256> is_new{};
  std::size_t new_values = 0;
  for (std::size_t value = 0; value < 256; ++value) {
    const std::uint64_t count =
        std::uint64_t{histograms[0][value]} + histograms[1][value] + histograms[2][value] + histograms[3][value];
    if (count == 0) continue;
    if (counts_[value] == 0) {
      is_new[value] = true;
      ++new_values;
    }
    counts_[value] += count;
  }
  // Values seen for the first time: note them in the order in which they appear in the block.
  for (std::size_t k = 0; new_values > 0 && k < size; ++k) {
    if (is_new[data[k]]) {
      is_new[data[k]] = false;
      first_seen_order_[distinct_++] = data[k];
      --new_values;
    }
  }
  total_ += size;
}

double EntropyCounter::entropy() const {
  if (total_ == 0) return 0.0;
  double sum = 0.0;
  const auto length = static_cast<double>(total_);
  for (std::size_t k = 0; k < distinct_; ++k) {
    const double p = static_cast<double>(counts_[first_seen_order_[k]]) / length;
    sum -= p * std::log2(p);
  }
  return sum;
}

}  // namespace oxlan::common
