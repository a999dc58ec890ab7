/*
 * Checks the hashing, encoding and random helpers against published vectors, hand-made edge cases
 * and properties that hold for any random result. Encoders and decoders are tested in both
 * directions, and malformed input has to give an empty result instead of a partial one. Only the
 * file digests touch the disk, inside a temporary folder.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>

#include "support/test_support.hpp"

namespace oxlan::common {
namespace {

TEST(Crypto, DigestsAndMacsMatchKnownVectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The raw digest is 32 bytes, and its hex form has to agree with the function that gives hex
  // directly.
  EXPECT_EQ(sha256_raw("abc").size(), 32u);
  EXPECT_EQ(to_hex(sha256_raw("abc")), sha256_hex("abc"));
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // RFC 4231 test case 6: a key longer than the block is hashed first. A prepared key signs
  // any number of messages, and a copy signs alike.
  const HmacSha256 long_key(std::string(131, '\xaa'));
  // Signing twice with the copy shows that one message leaves nothing behind in the key that would
  // change the next.
  const HmacSha256 copy = long_key;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(copy.hex("Test Using Larger Than Block-Size Key - Hash Key First"),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  }
  EXPECT_EQ(HmacSha256("Jefe").raw("what do ya want for nothing?"),
            hmac_sha256_raw("Jefe", "what do ya want for nothing?"));
  // The explicit length keeps the leading NUL, which would otherwise end the literal. Each byte
  // must give two digits, so 0x00 becomes "00".
  EXPECT_EQ(to_hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Crypto, StreamingAndFileDigests) {
  Sha256 hasher;
  hasher.update("a");
  hasher.update(std::string_view("bc"));
  EXPECT_EQ(hasher.hex_digest(), sha256_hex("abc"));
  hasher.update("abc");  // a finished hasher starts a new message
  EXPECT_EQ(hasher.hex_digest(), sha256_hex("abc"));

  oxlan::testing::TempDir dir;
  // 3 * 1024 * 1024 + 17 bytes, so the size is no round multiple of a block. The single 'y' at 1
  // MiB makes position matter: with equal bytes throughout, blocks read in the wrong order would
  // give the same digest.
  std::string big(3 * 1024 * 1024 + 17, 'x');  // spans several read blocks
  big[1024 * 1024] = 'y';
  const auto file = dir.write("big.bin", big);
  EXPECT_EQ(sha256_file_hex(file), sha256_hex(big));
  // An empty file is a success with the digest of no bytes, unlike the unreadable paths below.
  EXPECT_EQ(sha256_file_hex(dir.write("empty", "")), sha256_hex(""));
  EXPECT_FALSE(sha256_file_hex(dir / "missing"));
  EXPECT_FALSE(sha256_file_hex(dir.path()));  // a folder cannot be read
  // A FIFO nobody writes to is refused at once instead of hanging the digest.
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(sha256_file_hex(fifo));
}

TEST(Crypto, Base64StrictDecoding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The lengths 0 to 6 go through each padding form twice. The last two rows reach the digits "+"
  // and "/": the bits of fb ff 00 split into 62, 63, 60, 0, which is "+/8A".
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {std::string("\xfb\xff\x00", 3), "+/8A"},
                        {std::string("\xff\xfe", 2), "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  // Line breaks are skipped, at the end as well as between groups of four.
  EXPECT_EQ(base64_decode("Zm9v\n"), "foo");
  EXPECT_EQ(base64_decode("Zm9v\r\nYg==\n"), "foob");
  // Refused in turn are missing or short padding, a lone digit, a foreign character, a space, data
  // after padding, padding in front, the URL alphabet and surplus padding.
  for (const char* bad : {"Zm9", "Zg", "Zg=", "Z===", "Zm9v!", "Zm 9v", "Zg==Zg==", "=Zm9", "-_8A", "Zm9v="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  EXPECT_EQ(base64_must_decode("b3hsYW4="), "oxlan");
  // The call runs in a child process, which has to die with "base64" in its error output.
  EXPECT_DEATH(base64_must_decode("not base64!"), "base64");
}

TEST(Crypto, Base64UrlWithoutPadding) {
  const std::string bytes("\xfb\xff\x00\x01", 4);
  // Four bytes are 32 bits and need six digits; the two padding signs are left off.
  EXPECT_EQ(base64url_encode(bytes), "-_8AAQ");
  EXPECT_EQ(base64url_decode("-_8AAQ"), bytes);
  // Padding is optional when decoding but has to be complete: "==" passes here, and a single "="
  // is refused below.
  EXPECT_EQ(base64url_decode("-_8AAQ=="), bytes);
  EXPECT_FALSE(base64url_decode("+/8AAQ"));
  EXPECT_FALSE(base64url_decode("-_8AA"));  // a lone digit cannot hold a byte
  EXPECT_FALSE(base64url_decode("-_8AAQ="));
}

TEST(Crypto, RandomValues) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(33).size(), 33u);
  // Two equal draws of 16 bytes have a chance of 1 in 2^128, so a failure means a broken source
  // and not bad luck.
  EXPECT_NE(random_bytes(16), random_bytes(16));
  const std::string hex = random_hex(8);
  EXPECT_EQ(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string token = random_urlsafe(32);
  // 256 bits at six bits a digit make 42.67, rounded up to 43.
  EXPECT_EQ(token.size(), 43u);  // 32 bytes, no padding
  EXPECT_TRUE(base64url_decode(token));

  for (int i = 0; i < 50; ++i) {
    const std::string id = uuid4();
    ASSERT_EQ(id.size(), 36u);
    // The groups are 8-4-4-4-12 digits long, which puts the dashes at 8, 13, 18 and 23. Index 14
    // holds the version, and index 19 the variant, whose top bits 10 leave only 8, 9, a or b.
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }

  std::set<std::uint64_t> seen;
  // The chance that 300 fair draws miss one of six values is about 6 * (5/6)^300, roughly 1e-23,
  // so expecting all six does not make the test flaky.
  for (int i = 0; i < 300; ++i) {
    const auto value = random_below(6);
    ASSERT_LT(value, 6u);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(random_below(1), 0u);
  // The largest bound the type can hold, where arithmetic on the bound could overflow.
  EXPECT_LT(random_below(UINT64_MAX), UINT64_MAX);
}

// Covers a difference in the last byte only, a text that is a prefix of the other, and an empty
// side.
TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secret2"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

}  // namespace
}  // namespace oxlan::common
