#pragma once
// The value of one hexadecimal digit, for the readers of escapes (URL percent escapes, JSON
// "\u" escapes, PDF name escapes) that each spell a byte or a code unit in hexadecimal.

namespace oxlan::common {

// The value of a hexadecimal digit (either case); -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace oxlan::common
