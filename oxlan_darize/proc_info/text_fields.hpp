#pragma once
// Small helpers every reader of outside text shares (/proc files, program output): lines,
// blank-separated words, numbers.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace oxlan::proc_info {

// Lines of a text (LF, CR LF or CR ends); a final line end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text);
// Words split at runs of blanks (space, tab and the other ASCII white space).
std::vector<std::string_view> split_words(std::string_view text);
// The pieces between each two `separator`s (empty ones kept): one more than there are separators.
std::vector<std::string_view> split_at(std::string_view text, char separator);
// The text without blanks at either end.
std::string_view trim(std::string_view text);
// A whole number in `base` (no sign, no blanks, no prefix); nothing for anything else or an
// overflow of T.
template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
// The place of the column `name` among the names of a listing's header; nothing when it has none.
template <class Names>
std::optional<std::size_t> column_index(const Names& names, std::string_view name) {
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::nullopt;
  return static_cast<std::size_t>(found - names.begin());
}
// A whole decimal number (no sign, no blanks); nothing for anything else or an overflow.
std::optional<int> parse_int(std::string_view text);
std::optional<std::int64_t> parse_int64(std::string_view text);
// A whole decimal floating-point number ("12.5", "3"); nothing for "0,5" or "".
std::optional<double> parse_double(std::string_view text);

}  // namespace oxlan::proc_info
