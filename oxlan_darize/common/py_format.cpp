#include "common/py_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace oxlan::common {

namespace {

char choose_quote(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  return has_single && !has_double ? '"' : '\'';
}

// repr() of bytes, for the rare binary value: Python's b'...' form.
std::string bytes_repr(const std::vector<std::uint8_t>& bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const char quote = choose_quote(view);
  std::string out = "b";
  out += quote;
  for (const std::uint8_t byte : bytes) {
    if (byte == static_cast<std::uint8_t>(quote) || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += "\\x";
      append_hex(out, byte, 2);
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += quote;
  return out;
}

// Rounds a non-negative whole number written in decimal to a multiple of 10^places, ties to
// even; `has_fraction` says whether the value had more below the units, which breaks a tie upward.
std::string round_decimal_integer(const std::string& digits, int places, bool has_fraction) {
  const std::size_t places_size = static_cast<std::size_t>(places);
  if (digits.size() < places_size) return "0";
  std::string kept = digits.substr(0, digits.size() - places_size);
  const std::string dropped = digits.substr(digits.size() - places_size);
  int direction = 0;  // -1 down, +1 up, 0 exact half
  if (dropped[0] != '5') {
    direction = dropped[0] > '5' ? 1 : -1;
  } else if (dropped.find_first_not_of('0', 1) != std::string::npos || has_fraction) {
    direction = 1;
  }
  if (direction == 0) {
    const int last = kept.empty() ? 0 : kept.back() - '0';
    direction = last % 2 == 0 ? -1 : 1;
  }
  if (kept.empty()) kept = "0";
  if (direction > 0) {
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[i - 1];
    }
  }
  return kept + "e" + std::to_string(places);
}

}  // namespace

void append_hex(std::string& out, std::uint32_t value, int digits) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The shortest digits that read back as the same double, as Python's repr picks them; only
  // the layout differs, so it is redone here.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));

  std::string out;
  std::size_t i = 0;
  if (text[i] == '-') {
    out += '-';
    ++i;
  }
  std::string digits;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  int exponent = 0;
  std::from_chars(text.data() + i + 1 + (text[i + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);

  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
  }
  return out;
}

std::string_view py_bool(bool value) {
  return value ? "True" : "False";
}

std::string py_str_repr(std::string_view text) {
  const char quote = choose_quote(text);
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = common::text::next_code_point(text, pos);
    if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp < 0x7F || common::text::is_printable(cp)) {
      common::text::append_utf8(out, cp);
    } else if (cp <= 0xFF) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
  }
  out += quote;
  return out;
}

std::string py_repr(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "None";
    case Json::value_t::boolean:
      return std::string(py_bool(value.get<bool>()));
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return float_repr(value.get<double>());
    case Json::value_t::string:
      return py_str_repr(value.get_ref<const std::string&>());
    case Json::value_t::binary:
      if (std::optional<std::string> digits = integer_text(value)) return *digits;  // a wide integer
      return bytes_repr(value.get_binary());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += py_str_repr(key);
        out += ": ";
        out += py_repr(item);
      }
      return out + "}";
    }
  }
  return "None";
}

std::string py_str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return py_repr(value);
}

std::string format_fixed(double value, int precision) {
  // glibc writes a NaN with its sign bit as "-nan"; Python always shows "nan".
  if (std::isnan(value)) return "nan";
  // Beyond 1074 places every double is already exact; the cap keeps the buffer bounded.
  const int places = precision < 0 ? 0 : (precision > 1100 ? 1100 : precision);
  // At most a sign, 309 integer digits, the point and 1100 places.
  char buffer[1536];
  const int length = std::snprintf(buffer, sizeof buffer, "%.*f", places, value);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

double py_round(double value, int ndigits) {
  if (!std::isfinite(value) || value == 0.0) return value;
  // The same cut-offs as Python: past them every double is unchanged, or rounds to a signed zero.
  if (ndigits > 323) return value;
  if (ndigits < -308) return 0.0 * value;

  if (ndigits >= 0) {
    // glibc prints the exact binary value rounded half to even, which is what Python's
    // correctly rounded dtoa does before reading the digits back.
    return std::strtod(format_fixed(value, ndigits).c_str(), nullptr);
  }

  // Rounding to tens or more: a tie needs a whole number, so the integer digits and whether
  // any fraction remains decide the result exactly.
  const bool negative = std::signbit(value);
  const double magnitude = std::fabs(value);
  const double whole = std::trunc(magnitude);
  const std::string rounded = round_decimal_integer(format_fixed(whole, 0), -ndigits, magnitude != whole);
  const double result = std::strtod(rounded.c_str(), nullptr);
  return negative ? -result : result;
}

}  // namespace oxlan::common
