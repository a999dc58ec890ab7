#pragma once
// SHA-256 of a file's blocks that can count their byte values for the entropy in the same pass.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "common/entropy.hpp"

namespace oxlan::common {

// With the processor's SHA extensions, each round group's wait on the one before leaves the
// processor free to count four bytes of the block: the counts then cost next to nothing, where a
// pass of their own costs half as much again as the digest. Without them the digest is
// OpenSSL's and the counts take their own pass.
class TallyingSha256 {
 public:
  enum class Engine {
    kExtensions,  // rounds on the SHA extensions, the counting interleaved with them
    kSeparate,    // OpenSSL's digest, then the counts
  };
  // kExtensions where this processor has them, else kSeparate.
  static Engine best_engine();

  // kExtensions on a processor without them is kSeparate.
  explicit TallyingSha256(Engine engine);

  void update(std::string_view bytes);
  // Digests `bytes` and adds them to `counts`, as counts.add(bytes) would.
  void update(std::string_view bytes, EntropyCounter& counts);
  std::string hex_digest();  // finishes the digest; the hasher then starts a new message

  Engine engine() const { return engine_; }

 private:
  void absorb(const unsigned char* data, std::size_t size, EntropyCounter::Tally* tally);
  void restart();

  Engine engine_;
  Sha256 separate_;
  std::uint32_t state_[8] = {};
  std::uint64_t length_ = 0;  // bytes digested so far
  unsigned char pending_[64] = {};
  std::size_t pending_size_ = 0;
};

}  // namespace oxlan::common
