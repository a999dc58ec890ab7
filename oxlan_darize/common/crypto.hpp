#pragma once
// Encodings, digests, MACs and randomness (OpenSSL underneath).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace oxlan::common {

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; answers std::nullopt for text that is not base64.
std::optional<std::string> base64_decode(std::string_view text);
// For literal tables held in the program: a bad text is a programming error (aborts).
std::string base64_must_decode(std::string_view text);
// URL-safe alphabet, no padding (secrets.token_urlsafe).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

std::string to_hex(std::string_view bytes);  // lower case

std::string sha256_hex(std::string_view bytes);
std::string sha256_raw(std::string_view bytes);  // 32 bytes
std::string md5_hex(std::string_view bytes);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
std::string hmac_sha256_raw(std::string_view key, std::string_view message);

// HMAC-SHA256 under one key prepared once, for signing or checking many messages with it: each
// message then costs only its own hashing.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&);
  HmacSha256& operator=(const HmacSha256&);
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  std::string raw(std::string_view message) const;  // 32 bytes
  std::string hex(std::string_view message) const;  // 64 lower-case hexadecimal digits

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Incremental SHA-256, for files read in blocks.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  std::string hex_digest();  // finishes the digest

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of a whole file, read in blocks; std::nullopt when it cannot be read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);

// Cryptographically secure random bytes.
std::string random_bytes(std::size_t count);
std::string random_hex(std::size_t byte_count);      // secrets.token_hex
std::string random_urlsafe(std::size_t byte_count);  // secrets.token_urlsafe
std::string uuid4();                                 // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
std::uint64_t random_below(std::uint64_t bound);     // uniform in [0, bound)

// Compares two secrets in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace oxlan::common
