#pragma once
// The successive places of one byte value in a text, found sixteen bytes at a time: for loops
// that visit every occurrence of a byte that is not rare, where a search call per occurrence
// costs more than the search itself.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace oxlan::common {

class BytePlaces {
 public:
  BytePlaces(std::string_view text, char byte) : text_(text), byte_(byte) {}

  // The next place of the byte after the one last answered (the first place to begin with),
  // or std::string_view::npos once there is none.
  std::size_t next() {
    while (pending_ == 0) {
      if (block_ >= text_.size()) return std::string_view::npos;
      pending_ = matches_at(block_);
      base_ = block_;
      block_ += kBlock;
    }
    const auto place = base_ + static_cast<std::size_t>(__builtin_ctz(pending_));
    pending_ &= pending_ - 1;
    return place;
  }

 private:
  static constexpr std::size_t kBlock = 16;

  // Bit i set when text_[at + i] is the byte, for the (up to) sixteen bytes from `at`.
  std::uint32_t matches_at(std::size_t at) const {
    const std::size_t left = text_.size() - at;
#if defined(__SSE2__)
    if (left >= kBlock) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + at));
      return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(byte_))));
    }
#endif
    std::uint32_t found = 0;
    for (std::size_t i = 0; i < left && i < kBlock; ++i) {
      if (text_[at + i] == byte_) found |= std::uint32_t{1} << i;
    }
    return found;
  }

  std::string_view text_;
  char byte_;
  std::size_t block_ = 0;  // where the next block to look at begins
  std::size_t base_ = 0;   // where the block of `pending_` begins
  std::uint32_t pending_ = 0;
};

}  // namespace oxlan::common
