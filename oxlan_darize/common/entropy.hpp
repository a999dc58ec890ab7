#pragma once
// The Shannon entropy of bytes that may arrive in pieces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace oxlan::common {

// Byte-value counts for the Shannon entropy, summed in the order in which values first occur
// (so the result is the same bit for bit as one pass over the whole data).
class EntropyCounter {
 public:
  void add(std::string_view data);
  double entropy() const;

 private:
  void count_block(const unsigned char* data, std::size_t size);
  std::array<std::uint64_t, 256> counts_{};
  std::array<unsigned char, 256> first_seen_order_{};
  std::size_t distinct_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace oxlan::common
