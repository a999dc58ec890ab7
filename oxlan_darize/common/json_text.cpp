/*
 * Writes JSON values as text the way Python's json.dumps does, and reads JSON text back with a
 * recursive-descent reader. Writing walks a value depth first and appends to one buffer. Reading
 * moves one cursor forward over borrowed text: a parse step starts where the last one ended and
 * answers false once a failure is recorded, which the public reads turn into an Error. Integers
 * too wide for 64 bits can pass between the two halves as their own digits in a marked binary
 * value, so that they go out with the digits they came in with.
 */
#include "common/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/hex_digit.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"

namespace oxlan::common {

namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  append_hex(out, unit, 4);
}

// A string as json.dumps quotes it. Malformed UTF-8 (a str in Python never holds it) is
// written as U+FFFD so the output is always valid JSON that peers can read.
void write_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // DEL is outside the printable ASCII range that the ASCII-only form keeps as is.
          if (byte < 0x20 || (byte == 0x7F && ensure_ascii)) {
            append_u_escape(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      continue;
    }
    // next_code_point moves `pos` past what it decoded, so this branch has no increment of its
    // own, unlike the ASCII one above.
    const char32_t cp = common::text::next_code_point(text, pos);
    if (!ensure_ascii) {
      common::text::append_utf8(out, cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      // Code points beyond 16 bits become a surrogate pair, the upper ten bits of the offset in
      // the first unit and the lower ten in the second. U+1F600 has offset 0xF600, which gives
      // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      const char32_t offset = cp - 0x10000;
      append_u_escape(out, 0xD800 + (offset >> 10));
      append_u_escape(out, 0xDC00 + (offset & 0x3FF));
    }
  }
  out += '"';
}

// The binary subtype that marks a wide integer ("wide" in ASCII).
constexpr std::uint64_t kWideIntegerSubtype = 0x77696465;

// "-" and digits without a leading zero (a lone "0" apart), as JSON and Python write an integer.
bool is_integer_text(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digits of a wide integer, or an empty view for any other value; empty can mean "no" because
// is_integer_text refuses it. The bytes are checked again here, so binary data that merely bears
// the same subtype is not taken for a number. The view points into `value` and must not outlive
// it.
std::string_view wide_integer_digits(const Json& value) {
  if (!value.is_binary()) return {};
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kWideIntegerSubtype) return {};
  const std::string_view digits(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return is_integer_text(digits) ? digits : std::string_view();
}

// NaN and the infinities have no form in standard JSON; these are the words Python writes, and
// parse_number takes them back in both readings.
void write_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
  } else {
    out += float_repr(value);
  }
}

// Builds the text of one value in `out_`. The depth passed along is that of the value being
// written: its items stand one level deeper, and its closing bracket returns to its own level.
class Writer {
 public:
  // A negative indent counts as 0, which still puts each item on a line of its own but without
  // blanks; -1 is kept for "no indent given", the compact form.
  explicit Writer(const JsonTextOptions& options)
      : indent_(options.indent ? std::max(*options.indent, 0) : -1),
        sort_keys_(options.sort_keys),
        ensure_ascii_(options.ensure_ascii) {}

  // The buffer is moved out to the caller, so a Writer serves for one value.
  std::string write(const Json& value) {
    write_value(value, 0);
    return std::move(out_);
  }

 private:
  // Before an item: nothing for the first in compact form, else the separator and, when
  // indenting, a new line at the item's depth.
  void begin_item(bool first, int depth) {
    if (indent_ < 0) {
      if (!first) out_ += ", ";
      return;
    }
    // No blank after the comma here, since a line break follows it; the compact form writes ", "
    // instead.
    if (!first) out_ += ',';
    new_line(depth);
  }

  // Call this only when `indent_` is 0 or more: -1 converted to an unsigned size would ask for a
  // huge run of blanks. With an indent of 2, depth 3 gives six blanks.
  void new_line(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth), ' ');
  }

  void write_value(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        break;
      case Json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out_ += std::to_string(value.get<std::int64_t>());
        break;
      // Kept apart from the signed case because values from 9223372036854775808 up do not fit in
      // an int64 and would come out negative.
      case Json::value_t::number_unsigned:
        out_ += std::to_string(value.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        write_float(out_, value.get<double>());
        break;
      case Json::value_t::string:
        write_string(out_, value.get_ref<const std::string&>(), ensure_ascii_);
        break;
      case Json::value_t::binary:
        if (const std::string_view digits = wide_integer_digits(value); !digits.empty()) {
          out_ += digits;
          break;
        }
        // Python has no binary JSON value; a list of byte values keeps the data readable.
        write_binary(value.get_binary(), depth);
        break;
      case Json::value_t::array:
        write_array(value, depth);
        break;
      case Json::value_t::object:
        write_object(value, depth);
        break;
    }
  }

  // Goes through a temporary array so that the bytes get the same layout as any other list: the
  // bytes 1 and 255 become [1, 255] in compact form.
  void write_binary(const std::vector<std::uint8_t>& bytes, int depth) {
    Json list = Json::array();
    for (const std::uint8_t byte : bytes) list.push_back(byte);
    write_array(list, depth);
  }

  void write_array(const Json& value, int depth) {
    // An empty list is closed at once, also when indenting; otherwise its brackets would end up on
    // two lines.
    if (value.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : value) {
      begin_item(first, depth + 1);
      first = false;
      write_value(item, depth + 1);
    }
    if (indent_ >= 0) new_line(depth);
    out_ += ']';
  }

  void write_object(const Json& value, int depth) {
    if (value.empty()) {
      out_ += "{}";
      return;
    }
    // Pointers to the members, so that sorting neither copies nor moves them and the value itself
    // keeps its order. They stay valid because `value` is not changed while it is written.
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
    if (sort_keys_) {
      // Byte order of UTF-8 is code point order, which is how Python sorts str keys.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, item] : members) {
      begin_item(first, depth + 1);
      first = false;
      write_string(out_, *key, ensure_ascii_);
      out_ += ": ";
      write_value(*item, depth + 1);
    }
    if (indent_ >= 0) new_line(depth);
    out_ += '}';
  }

  int indent_;  // -1: compact
  bool sort_keys_;
  bool ensure_ascii_;
  std::string out_;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A plain byte of a string: copied as it is.
bool is_plain_string_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

// exact_decimal of the text from `from` to `to`: one multiplication or division of two exact
// values, which rounds once and so gives the nearest double, as a full conversion would.
std::optional<double> exact_decimal(const char* from, const char* to) {
  // 1e22 is the largest power of ten that a double holds exactly, so the table ends there. With a
  // larger factor the result could be rounded twice.
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // The text must already have been scanned as a number and hold at least one character; nothing
  // here checks its form.
  const bool negative = *from == '-';
  if (negative) ++from;
  std::uint64_t digits = 0;
  int count = 0;
  int scale = 0;  // the power of ten the digits are multiplied by
  bool fraction = false;
  for (; from < to; ++from) {
    const char c = *from;
    if (c == '.') {
      fraction = true;
      continue;
    }
    if (c == 'e' || c == 'E') break;
    // Leading zeros count as well, so 0.000000000000001 (16 digits) is turned down. That costs
    // only speed, as the caller then does the full conversion.
    if (++count > 15) return std::nullopt;  // 15 digits are always below 2^53
    digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
    if (fraction) --scale;
  }
  if (from < to) {
    ++from;
    bool negative_exponent = false;
    if (*from == '+' || *from == '-') negative_exponent = *from++ == '-';
    int exponent = 0;
    for (; from < to; ++from) {
      // Tested before the next digit is added, so the exponent cannot overflow however many digits
      // follow; it gets no further than 10009.
      if (exponent > 1000) return std::nullopt;
      exponent = exponent * 10 + (*from - '0');
    }
    scale += negative_exponent ? -exponent : exponent;
  }
  // 12.5e3 arrives here with digits 125 and scale -1 + 3 = 2, giving 125 * 100 = 12500. 0.1 has
  // digits 1 and scale -1, giving 1 / 10.
  if (scale < -22 || scale > 22) return std::nullopt;
  const auto whole = static_cast<double>(digits);
  const double value = scale < 0 ? whole / kPowers[-scale] : whole * kPowers[scale];
  // The sign goes on last, so that -0.0 keeps it: the integer `digits` could not hold a negative
  // zero.
  return negative ? -value : value;
}

// Multiplying a byte value by this repeats it in all eight bytes of a word; kHighBits picks out
// the top bit of each.
constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Non-zero when one of the eight bytes in `word` may not be plain (a control byte, a byte above
// 0x7F, a quote or a backslash); zero only when all eight are. It may answer non-zero for a
// word of plain bytes after one that is not, never zero for a word holding one.
std::uint64_t maybe_not_plain(std::uint64_t word) {
  // Subtracting 1 from a zero byte borrows and sets its top bit, while `~x` drops bytes that had
  // that bit before. XOR with a repeated quote turns each quote into such a zero byte: 0x22 ^ 0x22
  // = 0, and 0 - 1 leaves 0xFF. The control test subtracts 0x20 in the same way. A borrow can run
  // on into the next byte, hence the possible false answers.
  const auto zero_byte = [](std::uint64_t x) { return (x - kEveryByte) & ~x & kHighBits; };
  const std::uint64_t control = (word - 0x20 * kEveryByte) & ~word & kHighBits;
  return control | (word & kHighBits) | zero_byte(word ^ ('"' * kEveryByte)) | zero_byte(word ^ ('\\' * kEveryByte));
}

// The first byte at or after `at` that is not plain, eight bytes at a time while it can.
const char* skip_plain_string_bytes(const char* at, const char* end) {
  while (end - at >= 8) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, because `at` may have any alignment; the
    // loop condition keeps the eight bytes within the text.
    std::memcpy(&word, at, 8);
    // A non-zero answer means that at least one of these eight bytes is not plain, so the byte
    // loop below stops within them, at the exact place.
    if (maybe_not_plain(word) != 0) break;
    at += 8;
  }
  while (at < end && is_plain_string_byte(*at)) ++at;
  return at;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Members beyond this many get a hash index for the repeated-key test; below it a linear search
// over the few keys is cheaper.
constexpr std::size_t kIndexedObject = 16;

}  // namespace

std::string dumps(const Json& value, const JsonTextOptions& options) {
  return Writer(options).write(value);
}

std::string dumps_indented(const Json& value) {
  return dumps(value, JsonTextOptions{.indent = 2});
}

// Picks the narrowest form that holds the number exactly: 9223372036854775807 is signed,
// 9223372036854775808 unsigned, and 18446744073709551616 a marked binary value. Text that is no
// integer, such as "007" or "+5", gives null. As the digits are checked first, from_chars can fail
// only on range, or on the minus sign in the unsigned try, which sends numbers below the int64
// range to the wide form.
Json integer_value(std::string_view digits) {
  if (!is_integer_text(digits)) return Json();
  const char* const end = digits.data() + digits.size();
  std::int64_t signed_value = 0;
  if (std::from_chars(digits.data(), end, signed_value).ec == std::errc()) return signed_value;
  std::uint64_t unsigned_value = 0;
  if (std::from_chars(digits.data(), end, unsigned_value).ec == std::errc()) return unsigned_value;
  return Json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), kWideIntegerSubtype);
}

bool is_wide_integer(const Json& value) {
  return !wide_integer_digits(value).empty();
}

std::optional<std::string> integer_text(const Json& value) {
  // is_number_integer is true for both signed and unsigned values, so the kind is asked again
  // before the value is fetched; a large unsigned one read as signed would turn negative.
  if (value.is_number_integer()) {
    return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                      : std::to_string(value.get<std::int64_t>());
  }
  const std::string_view digits = wide_integer_digits(value);
  if (digits.empty()) return std::nullopt;
  return std::string(digits);
}

// The result may be rounded, since a double does not hold every integer above 2^53:
// 9007199254740993 becomes 9007199254740992. Use integer_text where the digits matter.
std::optional<double> number_value(const Json& value) {
  if (value.is_number()) return value.get<double>();
  const std::string_view digits = wide_integer_digits(value);
  if (digits.empty()) return std::nullopt;
  return std::strtod(std::string(digits).c_str(), nullptr);  // the nearest double, or an infinity
}

Expected<Json> parse_json(std::string_view text, JsonReading reading, WideIntegers wide) {
  JsonReader reader(text, reading, wide);
  Expected<Json> value = reader.read_value();
  // One value must fill the whole text: blanks after it are fine, while "1 2" fails at the 2.
  if (value && !reader.at_end()) return reader.fail("unexpected text after the JSON value");
  return value;
}

// The reader keeps pointers into `text` and copies nothing, so the text must outlive it.
JsonReader::JsonReader(std::string_view text, JsonReading reading, WideIntegers wide)
    : begin_(text.data()),
      at_(text.data()),
      end_(text.data() + text.size()),
      lenient_(reading == JsonReading::kLenient),
      exact_wide_(wide == WideIntegers::kExact) {
  // A byte-order mark some editors put first is no part of the value.
  if (text.starts_with("\xEF\xBB\xBF")) at_ += 3;
}

void JsonReader::skip_space() {
  // Indented text has long runs of blanks: eight at a time first.
  constexpr std::uint64_t kBlanks = ' ' * kEveryByte;
  while (at_ < end_) {
    std::uint64_t word;
    // The word is loaded only after the range test has passed. Anything but eight blanks falls
    // through to the single-byte step, which also takes the line breaks and tabs.
    if (end_ - at_ >= 8 && (std::memcpy(&word, at_, 8), word == kBlanks)) {
      at_ += 8;
      continue;
    }
    const char c = *at_;
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++at_;
  }
}

// Skips blanks and answers the next byte without taking it. A NUL byte in the text looks the same
// as the end, so a caller that must tell them apart compares `at_` with `end_`.
char JsonReader::peek() {
  skip_space();
  return at_ < end_ ? *at_ : '\0';
}

bool JsonReader::take(char c) {
  skip_space();
  if (at_ < end_ && *at_ == c) {
    ++at_;
    return true;
  }
  return false;
}

bool JsonReader::at_end() {
  skip_space();
  return at_ == end_;
}

bool JsonReader::stop(std::string_view what, ErrorCode code) {
  if (!error_.empty()) return false;  // the first failure is the one reported
  error_code_ = code;
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* p = begin_; p < at_; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  error_ =
      std::string(what) + " (line " + std::to_string(line) + ", column " + std::to_string(at_ - line_start + 1) + ")";
  // With the cursor at the end, later reads find nothing more to take and report this same
  // failure.
  at_ = end_;
  return false;
}

// What follows the word is not looked at: in "truex" the word is taken, and the caller then fails
// on the x.
bool JsonReader::parse_word(std::string_view word) {
  if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) {
    return stop("expected a JSON value");
  }
  at_ += word.size();
  return true;
}

bool JsonReader::parse_escape(std::string& out) {
  // at_ is just past the backslash.
  if (at_ >= end_) return stop("unfinished escape in a string");
  const char escape = *at_++;
  switch (escape) {
    case '"':
    case '\\':
    case '/':
      out += escape;
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      // Back onto the offending character, so that the reported column names it.
      --at_;
      return stop("invalid escape in a string");
  }
  // Reads four digits at `from` without moving `at_`, so that the second half of a pair can be
  // tried and left in place when it does not fit.
  const auto hex4 = [&](const char* from, char32_t& unit) {
    if (end_ - from < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit_value(from[i]);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return true;
  };
  char32_t unit = 0;
  if (!hex4(at_, unit)) return stop("invalid \\u escape in a string");
  at_ += 4;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    char32_t low = 0;
    if (end_ - at_ >= 6 && at_[0] == '\\' && at_[1] == 'u' && hex4(at_ + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
      at_ += 6;
      text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      return true;
    }
    if (!lenient_) return stop("lone surrogate escape in a string");
    out += kReplacement;
    return true;
  }
  // A low surrogate gets here only without a high one before it, because a full pair is taken
  // whole above.
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (!lenient_) return stop("lone surrogate escape in a string");
    out += kReplacement;
    return true;
  }
  text::append_utf8(out, unit);
  return true;
}

bool JsonReader::parse_string(std::string& out) {
  if (!take('"')) return stop("expected a string");
  // Cleared first, so a caller may pass the same buffer again and again, as parse_object does with
  // its key.
  out.clear();
  while (true) {
    const char* run = at_;
    at_ = skip_plain_string_bytes(at_, end_);
    out.append(run, at_);
    if (at_ >= end_) return stop("unfinished string");
    const char c = *at_;
    if (c == '"') {
      ++at_;
      return true;
    }
    if (c == '\\') {
      ++at_;
      if (!parse_escape(out)) return false;
      continue;
    }
    // Refused in a lenient reading too: line breaks and tabs inside a string must be written as
    // escapes.
    if (static_cast<unsigned char>(c) < 0x20) return stop("control character in a string");
    // Bytes above 0x7F: UTF-8, checked one code point at a time.
    const std::string_view rest(at_, static_cast<std::size_t>(end_ - at_));
    // `pos` receives the number of bytes decoded. It has to grow for malformed bytes as well, or
    // `at_` would stand still and the loop would not end.
    std::size_t pos = 0;
    if (text::decode_next(rest, pos) == text::kMalformed) {
      if (!lenient_) return stop("bytes that are not UTF-8 in a string");
      out += kReplacement;
    } else {
      out.append(at_, pos);
    }
    at_ += pos;
  }
}

bool JsonReader::parse_number(Json& out) {
  skip_space();
  // Kept for the conversions below, which work on the text from here to `at_`, and for errors that
  // concern the number as a whole.
  const char* start = at_;
  const bool negative = at_ < end_ && *at_ == '-';
  if (negative) ++at_;
  // NaN is taken only without a sign; "-NaN" goes on to the digit test and fails there.
  if (at_ < end_ && (*at_ == 'I' || (!negative && *at_ == 'N'))) {
    const bool nan = *at_ == 'N';
    if (!parse_word(nan ? "NaN" : "Infinity")) return false;
    const double infinity = std::numeric_limits<double>::infinity();
    out = nan ? std::numeric_limits<double>::quiet_NaN() : (negative ? -infinity : infinity);
    return true;
  }
  bool integral = true;
  // A leading zero ends the whole part, so "012" reads as 0 and the caller then fails on the "12"
  // left over.
  if (at_ < end_ && *at_ == '0') {
    ++at_;
  } else if (at_ < end_ && *at_ >= '1' && *at_ <= '9') {
    while (at_ < end_ && is_digit(*at_)) ++at_;
  } else {
    at_ = start;
    return stop("expected a JSON value");
  }
  if (at_ < end_ && *at_ == '.') {
    integral = false;
    ++at_;
    if (at_ >= end_ || !is_digit(*at_)) return stop("expected a digit after the decimal point");
    while (at_ < end_ && is_digit(*at_)) ++at_;
  }
  if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
    integral = false;
    ++at_;
    if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
    if (at_ >= end_ || !is_digit(*at_)) return stop("expected a digit in the exponent");
    while (at_ < end_ && is_digit(*at_)) ++at_;
  }
  // Without a fraction or exponent the number stays an integer, signed if it fits and unsigned
  // otherwise; 1.0 and 1e3 become doubles although they are whole. The scan has already found the
  // end, so only the range can make from_chars fail on a number without a sign.
  if (integral) {
    std::int64_t signed_value = 0;
    if (std::from_chars(start, at_, signed_value).ec == std::errc()) {
      out = signed_value;
      return true;
    }
    std::uint64_t unsigned_value = 0;
    if (!negative && std::from_chars(start, at_, unsigned_value).ec == std::errc()) {
      out = unsigned_value;
      return true;
    }
    if (exact_wide_) {
      // Kept digit for digit; a strict reading refuses what no double can come near, as it
      // does for such a float.
      const std::string_view digits(start, static_cast<std::size_t>(at_ - start));
      if (!lenient_ && std::isinf(std::strtod(std::string(digits).c_str(), nullptr))) {
        at_ = start;
        return stop("number beyond the floating-point range");
      }
      out = integer_value(digits);
      return true;
    }
    // Wider whole numbers become floats.
  }
  // The quick way for short decimals. When it answers nothing, the number has too many digits or
  // too large a scale for it, and the full conversion follows.
  if (const std::optional<double> quick = exact_decimal(start, at_)) {
    out = *quick;
    return true;
  }
  double value = 0.0;
  const auto [end, status] = std::from_chars(start, at_, value);
  // from_chars reports both extremes with this one code and leaves `value` unset, so strtod tells
  // them apart: 1e-400 becomes 0 and is accepted, 1e400 becomes infinity and fails in a strict
  // reading. strtod needs a terminating NUL, hence the copy.
  if (status == std::errc::result_out_of_range) {
    // Too small rounds to zero (or a subnormal); too large is infinite, which only a lenient
    // reading takes, as Python's reader does.
    const std::string copy(start, at_);
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value) && !lenient_) {
      at_ = start;
      return stop("number beyond the floating-point range");
    }
  } else if (status != std::errc() || end != at_) {
    at_ = start;
    return stop("invalid number");
  }
  out = value;
  return true;
}

// For text already known to be a well-formed number. No answer means that this short way cannot
// promise the nearest double, not that the number is bad.
std::optional<double> exact_decimal(std::string_view number) {
  return exact_decimal(number.data(), number.data() + number.size());
}

Expected<std::string> JsonReader::read_string() {
  std::string out;
  // The error is copied, not moved out, because a non-empty `error_` is what marks the reader as
  // failed for later calls.
  if (!parse_string(out)) return Error{error_, error_code_};
  return out;
}

// Stops right after the number; whether what follows is allowed is for the caller to check.
Expected<Json> JsonReader::read_number() {
  Json out;
  if (!parse_number(out)) return Error{error_, error_code_};
  return out;
}

Expected<Json> JsonReader::read_value() {
  Json out;
  if (!parse_value(out, 0)) return Error{error_, error_code_};
  return out;
}

// If an earlier failure is recorded, that one is answered and `what` is dropped.
Error JsonReader::fail(std::string_view what) {
  stop(what);
  return Error{error_, error_code_};
}

// The first byte that is not blank picks the parser, and peek leaves it in place for that parser
// to take. A false answer may leave `out` partly filled, so its content counts only after true.
// `depth` is the number of objects and arrays around the value; a container passes its own level
// on, one more than it was given.
bool JsonReader::parse_value(Json& out, int depth) {
  switch (peek()) {
    case '{':
      return parse_object(out, depth + 1);
    case '[':
      return parse_array(out, depth + 1);
    case '"': {
      std::string value;
      if (!parse_string(value)) return false;
      out = std::move(value);
      return true;
    }
    case 't':
      out = true;
      return parse_word("true");
    case 'f':
      out = false;
      return parse_word("false");
    case 'n':
      out = nullptr;
      return parse_word("null");
    case '\0':
      if (at_ == end_) return stop("expected a JSON value, found the end of the text");
      return stop("expected a JSON value");
    default:
      return parse_number(out);
  }
}

bool JsonReader::parse_object(Json& out, int depth) {
  // Checked before going deeper, which bounds the recursion, and so the stack, whatever the text
  // holds. The outermost container is level 1.
  if (depth > kMaxJsonDepth) return stop("JSON nested too deeply", JsonError::kNestedTooDeeply);
  ++at_;  // '{'
  out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  if (take('}')) return true;
  // Positions of the members by the hash of their key, once the object is large.
  std::unordered_multimap<std::size_t, std::size_t> index;
  const std::hash<std::string_view> hash;
  std::string key;
  while (true) {
    if (peek() != '"') return stop("expected a string key");
    if (!parse_string(key)) return false;
    if (!take(':')) return stop("expected ':' after an object key");
    Json value;
    if (!parse_value(value, depth)) return false;

    Json* existing = nullptr;
    // The hash is needed only once the index is in use, so small objects skip it. It is taken
    // before `key` is moved away below.
    const std::size_t key_hash = members.size() >= kIndexedObject ? hash(key) : 0;
    if (members.size() < kIndexedObject) {
      for (auto& member : members) {
        if (member.first == key) existing = &member.second;
      }
    } else {
      // Built once, when a key arrives with 16 members already there, and kept up to date from
      // then on. It stores positions, not pointers, because adding a member may move all of them
      // to new memory.
      if (index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          index.emplace(hash((members.begin() + static_cast<std::ptrdiff_t>(i))->first), i);
        }
      }
      const auto [first, last] = index.equal_range(key_hash);
      for (auto it = first; it != last; ++it) {
        const auto member = members.begin() + static_cast<std::ptrdiff_t>(it->second);
        // Different keys can share a hash, so the key itself decides.
        if (member->first == key) existing = &member->second;
      }
    }
    // A repeated key keeps its first place and takes the last value: {"a":1,"b":2,"a":3} becomes
    // {"a":3,"b":2}.
    if (existing != nullptr) {
      *existing = std::move(value);
    } else {
      // Must come before the member is added, while the size is still the position it will get.
      if (!index.empty()) index.emplace(key_hash, members.size());
      members.emplace_back(std::move(key), std::move(value));
    }
    // After a comma the loop insists on another key, so {"a":1,} is refused.
    if (take(',')) continue;
    if (take('}')) return true;
    return stop("expected ',' or '}' after an object member");
  }
}

bool JsonReader::parse_array(Json& out, int depth) {
  if (depth > kMaxJsonDepth) return stop("JSON nested too deeply", JsonError::kNestedTooDeeply);
  ++at_;  // '['
  out = Json::array();
  auto& elements = out.get_ref<Json::array_t&>();
  if (take(']')) return true;
  while (true) {
    // The element is parsed in place. The reference stays good because nested values fill
    // containers of their own and this array grows only on the next round. In "[1,]" the new
    // element meets the bracket and the parse fails.
    elements.emplace_back();
    if (!parse_value(elements.back(), depth)) return false;
    if (take(',')) continue;
    if (take(']')) return true;
    return stop("expected ',' or ']' after an array element");
  }
}

}  // namespace oxlan::common
