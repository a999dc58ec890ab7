// The digests use OpenSSL's low-level interface on purpose: it runs the same hardware-accelerated
// code without the provider machinery, whose algorithm tables would be linked in whole and
// relocated at every start of every program (every `oxlan` start fingerprints policies). The
// one-shot SHA256() and MD5() go through that machinery: only the Init/Update/Final forms are used.
// Randomness comes from the kernel (getrandom) for the same reason.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/files.hpp"

namespace oxlan::common {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "oxlan: %s\n", what);
  std::abort();
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Value of a base64 digit in the chosen alphabet, -1 for anything else.
int digit_value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Strict decoding: only alphabet digits, then at most two '=' that complete the last quad
// (or none where `padding_optional`). Line breaks are skipped, so wrapped text and a final
// newline are accepted; any other character makes the whole text invalid.
std::optional<std::string> decode_base64(std::string_view text, bool url, bool padding_optional) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t quad = 0;
  std::size_t digits = 0;   // digits in the current quad
  std::size_t padding = 0;  // '=' seen
  for (const char c : text) {
    if (c == '\n' || c == '\r') continue;
    if (c == '=') {
      if (digits < 2 || digits + padding >= 4) return std::nullopt;
      ++padding;
      continue;
    }
    const int value = digit_value(c, url);
    if (value < 0 || padding > 0) return std::nullopt;
    quad = (quad << 6) | static_cast<std::uint32_t>(value);
    if (++digits == 4) {
      out += static_cast<char>((quad >> 16) & 0xFF);
      out += static_cast<char>((quad >> 8) & 0xFF);
      out += static_cast<char>(quad & 0xFF);
      quad = 0;
      digits = 0;
    }
  }
  if (digits == 0) return padding == 0 ? std::optional<std::string>(std::move(out)) : std::nullopt;
  if (digits == 1) return std::nullopt;
  if (digits + padding != 4 && !(padding_optional && padding == 0)) return std::nullopt;
  // Leftover bits below the last whole byte are ignored, as Python does.
  if (digits == 2) {
    out += static_cast<char>((quad >> 4) & 0xFF);
  } else {
    out += static_cast<char>((quad >> 10) & 0xFF);
    out += static_cast<char>((quad >> 2) & 0xFF);
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(4 * ((bytes.size() + 2) / 3), '=');
  const unsigned char* in = bytes_of(bytes);
  std::size_t at = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t triple = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[at++] = kAlphabet[(triple >> 18) & 0x3F];
    out[at++] = kAlphabet[(triple >> 12) & 0x3F];
    out[at++] = kAlphabet[(triple >> 6) & 0x3F];
    out[at++] = kAlphabet[triple & 0x3F];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const std::uint32_t triple = (std::uint32_t{in[i]} << 16) | (two ? std::uint32_t{in[i + 1]} << 8 : 0);
    out[at++] = kAlphabet[(triple >> 18) & 0x3F];
    out[at++] = kAlphabet[(triple >> 12) & 0x3F];
    if (two) out[at] = kAlphabet[(triple >> 6) & 0x3F];
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  return decode_base64(text, false, false);
}

std::string base64_must_decode(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded) fatal("invalid built-in base64 text");
  return std::move(*decoded);
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return decode_base64(text, true, true);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string sha256_raw(std::string_view bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(reinterpret_cast<unsigned char*>(out.data()), &ctx);
  return out;
}
std::string sha256_hex(std::string_view bytes) {
  return to_hex(sha256_raw(bytes));
}
std::string md5_hex(std::string_view bytes) {
  std::array<unsigned char, MD5_DIGEST_LENGTH> out{};
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, bytes.data(), bytes.size());
  MD5_Final(out.data(), &ctx);
  return to_hex(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

// RFC 2104 over the low-level SHA-256: the keyed inner and outer states are computed once and
// copied for every message.
struct HmacSha256::State {
  SHA256_CTX inner{};
  SHA256_CTX outer{};
};

HmacSha256::HmacSha256(std::string_view key) : state_(std::make_unique<State>()) {
  constexpr std::size_t kBlock = SHA256_CBLOCK;
  std::array<unsigned char, kBlock> block{};
  if (key.size() > kBlock) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, key.data(), key.size());
    SHA256_Final(block.data(), &ctx);
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<unsigned char, kBlock> pad{};
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&state_->inner);
  SHA256_Update(&state_->inner, pad.data(), kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&state_->outer);
  SHA256_Update(&state_->outer, pad.data(), kBlock);
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(pad.data(), pad.size());
}

HmacSha256::~HmacSha256() {
  if (state_) OPENSSL_cleanse(state_.get(), sizeof(State));
}
HmacSha256::HmacSha256(const HmacSha256& other) : state_(std::make_unique<State>(*other.state_)) {}
HmacSha256& HmacSha256::operator=(const HmacSha256& other) {
  if (this != &other) *state_ = *other.state_;
  return *this;
}
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

std::string HmacSha256::raw(std::string_view message) const {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> inner_digest{};
  SHA256_CTX ctx = state_->inner;
  SHA256_Update(&ctx, message.data(), message.size());
  SHA256_Final(inner_digest.data(), &ctx);
  ctx = state_->outer;
  SHA256_Update(&ctx, inner_digest.data(), inner_digest.size());
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256_Final(reinterpret_cast<unsigned char*>(out.data()), &ctx);
  return out;
}

std::string HmacSha256::hex(std::string_view message) const {
  return to_hex(raw(message));
}

std::string hmac_sha256_raw(std::string_view key, std::string_view message) {
  return HmacSha256(key).raw(message);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return to_hex(hmac_sha256_raw(key, message));
}

struct Sha256::State {
  SHA256_CTX ctx{};
  State() { SHA256_Init(&ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  update(bytes.data(), bytes.size());
}

void Sha256::update(const void* data, std::size_t size) {
  if (!state_) state_ = std::make_unique<State>();  // a moved-from hasher starts afresh
  SHA256_Update(&state_->ctx, data, size);
}

std::string Sha256::hex_digest() {
  if (!state_) state_ = std::make_unique<State>();
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256_Final(out.data(), &state_->ctx);
  SHA256_Init(&state_->ctx);  // ready for a new message
  return to_hex(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
  // The path may name anything a user or another program put there: a FIFO, device or folder is
  // refused without blocking, as every read of such a path is.
  Expected<ReadableFile> file = ReadableFile::open(path);
  if (!file) return std::nullopt;
  std::vector<char> block(1024 * 1024);
  Sha256 hasher;
  for (;;) {
    const Expected<std::size_t> got = file->read(block.data(), block.size());
    if (!got) return std::nullopt;
    if (*got > 0) hasher.update(block.data(), *got);
    if (*got < block.size()) break;
  }
  return hasher.hex_digest();
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  while (count > 0) {
    // Blocks only until the kernel's pool is first seeded; never falls back to anything weaker:
    // without the system's randomness there are no secrets.
    const ssize_t got = ::getrandom(p, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal("the system random number generator failed");
    }
    p += got;
    count -= static_cast<std::size_t>(got);
  }
  return out;
}

std::string random_hex(std::size_t byte_count) {
  return to_hex(random_bytes(byte_count));
}

std::string random_urlsafe(std::size_t byte_count) {
  return base64url_encode(random_bytes(byte_count));
}

std::string uuid4() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Python raises for bound 0; here it answers 0.
std::uint64_t random_below(std::uint64_t bound) {
  if (bound <= 1) return 0;
  // Reject the low 2^64 mod bound values so that every residue is equally likely.
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    std::uint64_t r = 0;
    const std::string b = random_bytes(sizeof r);
    for (const char c : b) r = (r << 8) | static_cast<unsigned char>(c);
    if (r >= threshold) return r % bound;
  }
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace oxlan::common
