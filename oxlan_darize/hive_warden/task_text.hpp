#pragma once
// How the orchestrator turns outside text into what it records and logs: findings as a
// bracketed list, a child's output as kept text, and any outside text made safe for a log line.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace oxlan::hive_warden {

// "['a', 'b']": each item quoted and escaped as a Python text literal (double quotes for an
// item holding ' and no "), joined by ", "; "[]" when empty.
std::string list_literal(std::span<const std::string> items);

// Raw bytes that always hold the first `chars` characters of a stream (a character is never
// more than four bytes, a CRLF two bytes for one).
constexpr std::size_t bytes_for_chars(std::size_t chars) {
  return 4 * chars;
}

// The text a record keeps of a child's output: bad UTF-8 as U+FFFD, CR and CRLF as LF, then
// the first `max_chars` code points.
std::string kept_output(std::string_view bytes, std::size_t max_chars);

// Outside text (an error, a URL, a command, a task type) for one log line: controls and
// reordering marks escaped.
std::string log_safe(std::string_view text);

// Whether `argument` starts with "http" in any letter case.
bool looks_like_url(std::string_view argument);

}  // namespace oxlan::hive_warden
