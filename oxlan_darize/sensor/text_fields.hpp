#pragma once
// Small helpers the readers of program output share: lines, blank-separated words, numbers.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace oxlan::sensor {

// Lines of a text (LF, CR LF or CR ends); a final line end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text);
// Words split at runs of blanks (space, tab and the other ASCII white space).
std::vector<std::string_view> split_words(std::string_view text);
// The text without blanks at either end.
std::string_view trim(std::string_view text);
// A whole decimal number (no sign, no blanks); nothing for anything else or an overflow.
std::optional<int> parse_int(std::string_view text);
std::optional<std::int64_t> parse_int64(std::string_view text);
// A whole decimal floating-point number ("12.5", "3"); nothing for "0,5" or "".
std::optional<double> parse_double(std::string_view text);

}  // namespace oxlan::sensor
