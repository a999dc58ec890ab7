/*
 * Turns findings, child output and other outside text into the forms that records and logs hold.
 */
#include "hive_warden/task_text.hpp"

#include "common/py_format.hpp"
#include "common/text.hpp"

namespace oxlan::hive_warden {

std::string list_literal(std::span<const std::string> items) {
  std::string text = "[";
  bool first = true;
  for (const std::string& item : items) {
    if (!first) text += ", ";
    first = false;
    text += common::py_str_repr(item);
  }
  return text + "]";
}

std::string kept_output(std::string_view bytes, std::size_t max_chars) {
  const std::string decoded = common::text::decode_utf8_replace(bytes);
  std::string unified;
  unified.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] != '\r') {
      unified += decoded[i];
      continue;
    }
    unified += '\n';
    // Skips the LF of a CRLF pair, so the pair yields one line end while a lone CR still yields
    // its own: "a\r\n\rb" becomes "a\n\nb".
    if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
  }
  // Cutting comes last, so a CRLF counts as one character towards the limit.
  return std::string(common::text::head(unified, max_chars));
}

std::string log_safe(std::string_view text) {
  return common::text::escape_control(text);
}

bool looks_like_url(std::string_view argument) {
  return argument.size() >= 4 && common::text::ascii_lower(argument.substr(0, 4)) == "http";
}

}  // namespace oxlan::hive_warden
