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
  // Byte-value counts taken elsewhere (alongside a digest, say), spread over four histograms
  // so that equal bytes in a row do not wait on one counter; what counts is their sum.
  using Tally = std::uint32_t[4][256];
  // Each histogram of a tally holds 32-bit counts: at most this many bytes go into one.
  static constexpr std::size_t kMaxTallied = std::size_t{1} << 30;

  // Counts the bytes of `data` (at most kMaxTallied in all that go into one tally) into `tally`.
  static void tally(std::string_view data, Tally& tally);

  void add(std::string_view data);
  // Adds the counts of `data` (at most kMaxTallied bytes) tallied in `counted`: the same as
  // add(data), with the counting already done.
  void add_tallied(std::string_view data, const Tally& counted);
  double entropy() const;

 private:
  std::array<std::uint64_t, 256> counts_{};
  std::array<unsigned char, 256> first_seen_order_{};
  std::size_t distinct_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace oxlan::common
