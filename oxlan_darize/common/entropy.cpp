/*
 * Counts byte values and turns the counts into Shannon entropy in bits per byte. add() cuts its
 * input into blocks, tallies each into fresh histograms and hands both to add_tallied(), which
 * folds them into the running totals. entropy() reads those totals without changing them, so more
 * data may follow.
 */
#include "common/entropy.hpp"

#include <cmath>
#include <cstring>

namespace oxlan::common {

void EntropyCounter::tally(std::string_view data, Tally& histograms) {
  // Two words at a time, their bytes spread over the four histograms.
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t size = data.size();
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    std::uint64_t first;
    std::uint64_t second;
    std::memcpy(&first, bytes + i, 8);
    std::memcpy(&second, bytes + i + 8, 8);
    // The machine's byte order decides which histogram a byte lands in, but not the sum over the
    // four.
    for (int shift = 0; shift < 64; shift += 16) {
      ++histograms[0][(first >> shift) & 0xFF];
      ++histograms[1][(second >> shift) & 0xFF];
      ++histograms[2][(first >> (shift + 8)) & 0xFF];
      ++histograms[3][(second >> (shift + 8)) & 0xFF];
    }
  }
  for (; i < size; ++i) ++histograms[0][bytes[i]];
}

void EntropyCounter::add(std::string_view data) {
  while (!data.empty()) {
    const std::string_view block = data.substr(0, kMaxTallied);
    // Zeroed for each block, as tally() only increments.
    Tally counted = {};
    tally(block, counted);
    add_tallied(block, counted);
    data.remove_prefix(block.size());
  }
}

void EntropyCounter::add_tallied(std::string_view data, const Tally& counted) {
  std::array<bool, 256> is_new{};
  std::size_t new_values = 0;
  for (std::size_t value = 0; value < 256; ++value) {
    const std::uint64_t count =
        std::uint64_t{counted[0][value]} + counted[1][value] + counted[2][value] + counted[3][value];
    if (count == 0) continue;
    if (counts_[value] == 0) {
      is_new[value] = true;
      ++new_values;
    }
    counts_[value] += count;
  }
  // Values seen for the first time: note them in the order in which they appear in the block.
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Ends once each new value is placed: a first block "aab" notes a, then b at its third byte.
  for (std::size_t k = 0; new_values > 0 && k < data.size(); ++k) {
    if (is_new[bytes[k]]) {
      is_new[bytes[k]] = false;
      first_seen_order_[distinct_++] = bytes[k];
      --new_values;
    }
  }
  total_ += data.size();
}

double EntropyCounter::entropy() const {
  if (total_ == 0) return 0.0;
  double sum = 0.0;
  const auto length = static_cast<double>(total_);
  // Only values that occurred are visited, so log2 never gets 0; "aabb" gives 0.5 + 0.5 = 1 bit.
  for (std::size_t k = 0; k < distinct_; ++k) {
    const double p = static_cast<double>(counts_[first_seen_order_[k]]) / length;
    sum -= p * std::log2(p);
  }
  return sum;
}

}  // namespace oxlan::common
