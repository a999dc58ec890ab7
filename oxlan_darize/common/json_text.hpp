#pragma once
// JSON text as Python's json module writes it. Stored files and relay frames are compared
// byte for byte with what other peers write, so nlohmann's own dump() is never used for them.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace oxlan::common {

using Json = nlohmann::ordered_json;

struct JsonTextOptions {
  // std::nullopt: one line, items separated by ", " and keys by ": ".
  // N: one member per line, N spaces per level, "," at line ends and ": " after keys.
  std::optional<int> indent = std::nullopt;
  bool sort_keys = false;
  // Non-ASCII characters as lower-case \uXXXX escapes (UTF-16 surrogate pairs above U+FFFF).
  bool ensure_ascii = true;
};

// Writes `value` as Python's json.dumps would: integers as integers, floats in repr form
// ("80.0", "1e-05", "1e+16"), NaN and infinities as NaN / Infinity / -Infinity, no final newline.
std::string dumps(const Json& value, const JsonTextOptions& options = {});

// Shorthand for the stored-file layout: two-space indent, ASCII escapes, keys in order.
std::string dumps_indented(const Json& value);

// Parses JSON text (NaN / Infinity / -Infinity accepted as Python writes them). On failure
// answers std::nullopt and, when `error` is given, a readable reason. Documents nested more than
// 1000 levels deep are refused, and so are numbers beyond the double range such as 1e400 (which
// Python reads as infinity); a repeated key keeps its first place and its last value.
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr);

}  // namespace oxlan::common
