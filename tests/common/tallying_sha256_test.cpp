/*
 * Checks a SHA-256 hasher that can also count bytes for an entropy figure while it hashes. Each
 * engine that can run here is held to known digests and to sha256_hex, then fed random pieces,
 * some counted and some not, while a separate EntropyCounter given the same counted pieces
 * supplies the expected entropy.
 */
#include "common/tallying_sha256.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/entropy.hpp"

namespace oxlan::common {
namespace {

// Every engine this processor can run.
std::vector<TallyingSha256::Engine> runnable_engines() {
  std::vector<TallyingSha256::Engine> engines = {TallyingSha256::Engine::kSeparate};
  if (TallyingSha256::best_engine() == TallyingSha256::Engine::kExtensions) {
    engines.push_back(TallyingSha256::Engine::kExtensions);
  }
  return engines;
}

std::string digest_of(TallyingSha256::Engine engine, std::string_view bytes) {
  TallyingSha256 hasher(engine);
  hasher.update(bytes);
  return hasher.hex_digest();
}

TEST(TallyingSha256, MatchesKnownVectorsAtEveryPaddingEdge) {
  for (const auto engine : runnable_engines()) {
    SCOPED_TRACE(static_cast<int>(engine));
    EXPECT_EQ(digest_of(engine, ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest_of(engine, "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest_of(engine, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(digest_of(engine, std::string(1'000'000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Every length around one and two blocks, where the padding spills into a block of its own.
    std::string bytes;
    // Padding adds at least one byte and an eight-byte length, so 55 bytes still fit one block and
    // 56 need a second; 119 and 120 do the same for two.
    for (std::size_t size = 0; size <= 130; ++size) {
      ASSERT_EQ(digest_of(engine, bytes), sha256_hex(bytes)) << size;
      bytes.push_back(static_cast<char>(0x80 + size));
    }
  }
}

TEST(TallyingSha256, AnySplitDigestsAndCountsAsOnePass) {
  std::mt19937 random(31);
  for (const auto engine : runnable_engines()) {
    SCOPED_TRACE(static_cast<int>(engine));
    // One hasher serves all sixty rounds, so state left behind by hex_digest would spoil the next
    // digest.
    TallyingSha256 hasher(engine);
    EXPECT_EQ(hasher.engine(), engine);
    for (int round = 0; round < 60; ++round) {
      // Random bytes over a few values or all of them, some pieces counted and some not.
      const std::size_t size = round == 0 ? 3 * 65536 + 5 : random() % 700;
      // Every third round draws only x, y and z, which keeps the entropy low.
      const unsigned values = round % 3 == 0 ? 3 : 256;
      std::string bytes(size, '\0');
      for (char& c : bytes) c = static_cast<char>(random() % values + (values == 3 ? 'x' : 0));
      EntropyCounter tallied;
      EntropyCounter counted;
      for (std::size_t at = 0; at < size;) {
        // A piece holds 0 to 149 bytes, so an update may be empty, end inside a 64-byte block or
        // cross its edge.
        const std::size_t piece = std::min<std::size_t>(size - at, random() % 150);
        const std::string_view part = std::string_view(bytes).substr(at, piece);
        // About a quarter of the pieces are hashed but left out of both counters.
        if (random() % 4 == 0) {
          hasher.update(part);
        } else {
          hasher.update(part, tallied);
          counted.add(part);
        }
        at += piece;
      }
      ASSERT_EQ(hasher.hex_digest(), sha256_hex(bytes)) << round;  // and it starts anew
      ASSERT_EQ(tallied.entropy(), counted.entropy()) << round;    // bit for bit
    }
  }
}

}  // namespace
}  // namespace oxlan::common
