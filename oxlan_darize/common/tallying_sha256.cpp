/*
 * Computes SHA-256 over bytes fed in pieces and can count byte values for an EntropyCounter along
 * the way. With the SHA extensions, update goes through absorb, which keeps an unfinished block in
 * pending_ and hands whole blocks to compress; otherwise separate_ does the hashing and the
 * counter reads the bytes itself. On the extension path hex_digest pads what is pending, writes
 * out the state and restarts for the next message.
 */
#include "common/tallying_sha256.hpp"

#include <algorithm>
#include <cstring>

#include "common/cpu_features.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define OXLAN_SHA_EXTENSIONS 1
#endif

namespace oxlan::common {
namespace {

constexpr std::size_t kBlock = 64;

constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#if defined(OXLAN_SHA_EXTENSIONS)
// The alignment is required: _mm_load_si128 faults on an address that is not a multiple of 16.
alignas(16) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Digests `blocks` whole blocks into `state`. The rounds run in sixteen groups of four, each
// group two SHA256RNDS2 that wait on the group before; with kTally, four of the block's bytes are
// counted in each group, in that wait.
template <bool kTally>
__attribute__((target("sha,ssse3,sse4.1"))) void compress(std::uint32_t state[8], const unsigned char* data,
                                                          std::size_t blocks, EntropyCounter::Tally* tally) {
  // Reverses the bytes within each 32-bit word, since SHA-256 reads words big-endian: 61 62 63 80
  // becomes 0x61626380.
  const __m128i big_endian = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The rounds take the state as (A, B, E, F) and (C, D, G, H).
  const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(dcba, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);
  for (; blocks > 0; --blocks, data += kBlock) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i words[4];  // the message schedule, four words a group, the last four groups' kept
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      // The four slots form a ring. From group 4 on, the slot still holds the words of sixteen
      // rounds back, which the schedule needs, until it is overwritten: group 4 turns words 0-3
      // into words 16-19.
      __m128i& current = words[group & 3];
      if (group < 4) {
        current = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)), big_endian);
      } else {
        const __m128i& previous = words[(group + 3) & 3];
        // The words seven places back straddle two slots: for words 16-19 these are 9-12, taken
        // from 8-11 and 12-15.
        const __m128i seventh_back = _mm_alignr_epi8(previous, words[(group + 2) & 3], 4);
        current = _mm_sha256msg2_epu32(
            _mm_add_epi32(_mm_sha256msg1_epu32(current, words[(group + 1) & 3]), seventh_back), previous);
      }
      const __m128i scheduled =
          _mm_add_epi32(current, _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * group)));
      // Each instruction does two rounds and yields the new ABEF, while the old ABEF serves as the
      // new CDGH. The two variables therefore swap roles here and swap back on the next line,
      // where the shuffle brings the upper two scheduled words into the low half that the
      // instruction reads.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, scheduled);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(scheduled, 0x0E));
      if constexpr (kTally) {
        // Group 3 counts bytes 12 to 15, so sixteen groups cover the block once. Each of the four
        // positions has its own table, so equal neighbouring bytes raise different counters.
        std::uint32_t four;
        std::memcpy(&four, data + 4 * group, 4);
        ++(*tally)[0][four & 0xFF];
        ++(*tally)[1][(four >> 8) & 0xFF];
        ++(*tally)[2][(four >> 16) & 0xFF];
        ++(*tally)[3][four >> 24];
      }
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  // Undoes the rearrangement made on entry, so that state holds A to H in order again.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

// Whether this build has the rounds on the SHA extensions and this processor runs them.
bool extensions_usable() {
#if defined(OXLAN_SHA_EXTENSIONS)
  return cpu::has_sha_extensions();
#else
  return false;
#endif
}

}  // namespace

TallyingSha256::Engine TallyingSha256::best_engine() {
  return extensions_usable() ? Engine::kExtensions : Engine::kSeparate;
}

// A request for the extensions falls back to the separate engine where they cannot run, as their
// instructions would otherwise end the program.
TallyingSha256::TallyingSha256(Engine engine)
    : engine_(engine == Engine::kExtensions && !extensions_usable() ? Engine::kSeparate : engine) {
  restart();
}

// pending_ needs no clearing, because only its first pending_size_ bytes are ever read.
void TallyingSha256::restart() {
  std::copy(std::begin(kInitialState), std::end(kInitialState), state_);
  length_ = 0;
  pending_size_ = 0;
}

void TallyingSha256::update(std::string_view bytes) {
  if (engine_ == Engine::kSeparate) {
    separate_.update(bytes);
    return;
  }
  absorb(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr);
}

void TallyingSha256::update(std::string_view bytes, EntropyCounter& counts) {
  if (engine_ == Engine::kSeparate) {
    separate_.update(bytes);
    counts.add(bytes);
    return;
  }
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, EntropyCounter::kMaxTallied);
    // Each piece gets a fresh tally, handed over with the bytes it covers. The hash runs on across
    // pieces, whose ends need not fall on a block boundary.
    EntropyCounter::Tally tally = {};
    absorb(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), &tally);
    counts.add_tallied(piece, tally);
    bytes.remove_prefix(piece.size());
  }
}

void TallyingSha256::absorb(const unsigned char* data, std::size_t size, EntropyCounter::Tally* tally) {
#if defined(OXLAN_SHA_EXTENSIONS)
  length_ += size;
  // Tops up the unfinished block first. With 60 bytes pending and 100 arriving, 4 complete that
  // block, 64 are digested straight from the input and 32 stay pending.
  if (pending_size_ > 0) {
    const std::size_t take = std::min(size, kBlock - pending_size_);
    std::memcpy(pending_ + pending_size_, data, take);
    if (tally != nullptr) EntropyCounter::tally(std::string_view(reinterpret_cast<const char*>(data), take), *tally);
    pending_size_ += take;
    data += take;
    size -= take;
    if (pending_size_ < kBlock) return;
    // Not tallied here: these bytes were counted as they arrived, and a second count would double
    // them.
    compress<false>(state_, pending_, 1, nullptr);
    pending_size_ = 0;
  }
  const std::size_t whole = size / kBlock;
  if (tally != nullptr) {
    compress<true>(state_, data, whole, tally);
  } else {
    compress<false>(state_, data, whole, nullptr);
  }
  data += whole * kBlock;
  size -= whole * kBlock;
  // Fewer than 64 bytes are left and pending_ is empty by now, so the remainder goes to its start.
  std::memcpy(pending_, data, size);
  if (tally != nullptr) EntropyCounter::tally(std::string_view(reinterpret_cast<const char*>(data), size), *tally);
  pending_size_ = size;
#else
  (void)data;
  (void)size;
  (void)tally;
#endif
}

std::string TallyingSha256::hex_digest() {
  if (engine_ == Engine::kSeparate) return separate_.hex_digest();
#if defined(OXLAN_SHA_EXTENSIONS)
  // The padding: one set bit, zeros up to the last eight bytes of a block, the length in bits.
  const std::uint64_t bits = length_ * 8;
  unsigned char tail[2 * kBlock] = {};
  std::memcpy(tail, pending_, pending_size_);
  tail[pending_size_] = 0x80;
  // The set bit and the length take 9 bytes: 55 pending bytes still fit one block, 56 need a
  // second.
  const std::size_t tail_size = pending_size_ + 1 + 8 <= kBlock ? kBlock : 2 * kBlock;
  // Written big-endian from the last byte backwards: a 3-byte message has 24 bits, so the tail
  // ends in 0x18.
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress<false>(state_, tail, tail_size / kBlock, nullptr);
#endif
  std::string digest(32, '\0');
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<char>(state_[i] >> (24 - 8 * b));
  }
  // The padding has been digested into the state, so further bytes must start from the initial
  // state.
  restart();
  return to_hex(digest);
}

}  // namespace oxlan::common
