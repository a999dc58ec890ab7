#pragma once
// JSON text as Python's json module writes it. Stored files and relay frames are compared
// byte for byte with what other peers write, so nlohmann's own dump() is never used for them.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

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

enum class JsonReading {
  // JSON as written by Python (NaN, Infinity and -Infinity included); numbers beyond the double
  // range such as 1e400, lone surrogate escapes and bytes that are no UTF-8 are refused.
  kStrict,
  // Also what Python's own reader lets through, and so what other writers of a shared store
  // may have put there: numbers beyond the double range read as infinities, lone surrogate
  // escapes and ill-formed UTF-8 inside strings as U+FFFD.
  kLenient,
};

// Whole numbers beyond 64 bits, which Python keeps exact. kAsFloat reads them as the nearest
// double. kExact keeps their decimal text (see wide_integer), for readers that must give such a
// number back digit for digit, such as a signed value that another node made; a strict reading
// still refuses one beyond the double range.
enum class WideIntegers { kAsFloat, kExact };

// The failures of a reading that a caller may want to tell from a text that is no JSON.
enum class JsonError {
  kNestedTooDeeply = 1,  // well-formed, perhaps, but deeper than kMaxJsonDepth levels
};

// The deepest nesting of objects and arrays a reading takes: it keeps every recursive walk over a
// parsed value (writer, repr) far from the stack's end. Python's own reader gives up near here too.
inline constexpr int kMaxJsonDepth = 1000;

// Parses JSON text; a failure carries a readable reason with the line and column. Documents
// nested more than kMaxJsonDepth levels deep are refused (JsonError::kNestedTooDeeply); a
// repeated key keeps its first place and its last value, as a dict does. Linear in the size of
// the text, however many keys an object has.
Expected<Json> parse_json(std::string_view text, JsonReading reading = JsonReading::kStrict,
                          WideIntegers wide = WideIntegers::kAsFloat);

// The integer of a decimal text ("-" and digits without leading zeros, as JSON and Python write
// it): an integer value when it fits 64 bits, else a wide integer; null for any other text.
// A wide integer holds its text, and dumps() writes it back as it is. nlohmann's value types
// have no room for it, so it is a binary value of its own subtype: is_number() is false for it,
// and readers that take such numbers ask integer_text() or number_value().
Json integer_value(std::string_view digits);
bool is_wide_integer(const Json& value);
// The decimal text of an integer value, wide ones included; std::nullopt for any other value.
std::optional<std::string> integer_text(const Json& value);
// The value of a number as a double (a wide integer's nearest one); std::nullopt for others.
std::optional<double> number_value(const Json& value);
// The value of the well-formed JSON number `number` when its digits, read as a whole number,
// fit a double exactly and so does its power of ten (up to 1e22): the nearest double, as a full
// conversion gives it and as JsonReader reads such a number with a fraction or an exponent.
// std::nullopt for other numbers (more digits, larger exponents).
std::optional<double> exact_decimal(std::string_view number);

// The one JSON grammar of the system, as a reader that walks the text. parse_json builds a tree
// with it; readers of large files use its parts to fill their records directly. After a failed
// read the reader is done: every later read answers the first failure again.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text, JsonReading reading = JsonReading::kStrict,
                      WideIntegers wide = WideIntegers::kAsFloat);

  // Skips white space and answers the next character, '\0' at the end of the text.
  char peek();
  // Skips white space and takes `c` when it comes next.
  bool take(char c);
  // Skips white space and answers whether the text ends there.
  bool at_end();

  // A string (after white space), decoded.
  Expected<std::string> read_string();
  // A number, NaN, Infinity or -Infinity (after white space). Whole numbers that fit 64 bits
  // stay integers; larger ones become floats, or wide integers when read with kExact.
  Expected<Json> read_number();
  // Any value (after white space).
  Expected<Json> read_value();

  // Ends the reading at the current place with `what` (for callers that expect a shape), and
  // answers the failure with its line and column (the first one, should there have been one).
  Error fail(std::string_view what);

 private:
  // The grammar itself fills values in place and answers false on a failure (error_ says why).
  bool parse_value(Json& out, int depth);
  bool parse_object(Json& out, int depth);
  bool parse_array(Json& out, int depth);
  bool parse_string(std::string& out);
  bool parse_number(Json& out);
  bool parse_escape(std::string& out);
  bool parse_word(std::string_view word);
  bool stop(std::string_view what, ErrorCode code = {});
  void skip_space();

  const char* begin_;
  const char* at_;
  const char* end_;
  bool lenient_;
  bool exact_wide_;
  std::string error_;
  ErrorCode error_code_;
};

}  // namespace oxlan::common
