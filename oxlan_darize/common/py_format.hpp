#pragma once
// Python's display forms, for console texts that must read exactly as the original tool's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace oxlan::common {

// repr() of a float: shortest round-trip text ("80.0", "0.1", "1e-05", "1e+16", "nan", "inf").
std::string float_repr(double value);

// Appends the low `digits` hexadecimal digits of `value`, lower case (as "%0*x" writes them).
void append_hex(std::string& out, std::uint32_t value, int digits);

// "True" / "False".
std::string_view py_bool(bool value);

// repr() of a str: single quotes unless the text holds ' and no ", escapes as Python does.
std::string py_str_repr(std::string_view text);

// repr() of a value held as JSON: None, True, 1, 1.0, 'text', ['a', 'b'], {'k': 1.0}.
std::string py_repr(const Json& value);

// str() of a value: like py_repr, but a bare string is shown without quotes.
std::string py_str(const Json& value);

// printf("%.Nf"): glibc's correctly rounded fixed notation; a NaN shows as "nan" whatever
// its sign, as in Python, and a negative precision counts as 0.
std::string format_fixed(double value, int precision);

// round(value, ndigits) as Python rounds a float: the exact binary value, ties to even; a
// negative ndigits rounds to tens, hundreds, ... NaN and infinities come back unchanged, and a
// result too large for a double (where Python raises OverflowError) comes back as infinity.
double py_round(double value, int ndigits = 0);

}  // namespace oxlan::common
