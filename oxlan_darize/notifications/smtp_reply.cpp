/*
 * Cuts the server's byte stream into SMTP replies and picks the extensions and login mechanisms
 * out of an EHLO reply. SmtpReplyReader::next takes one line at a time from the fed bytes and
 * gathers the lines in partial_ until one without a dash after its code ends the reply. A reply
 * may therefore be spread over many feeds, and one feed may hold several replies, each taken by
 * its own call.
 */
#include "notifications/smtp_reply.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"

namespace oxlan::notifications {

namespace {

constexpr std::size_t kShownReplyChars = 200;

common::Error not_smtp(std::string_view line) {
  return common::Error{"the server's reply is not SMTP: " +
                       common::text::escape_control(common::text::head(line, kShownReplyChars))};
}

}  // namespace

std::string SmtpReply::shown() const {
  const std::string first = lines.empty() ? std::string() : lines.front();
  return std::to_string(code) + (first.empty() ? "" : " ") +
         common::text::escape_control(common::text::head(first, kShownReplyChars));
}

std::vector<std::string> SmtpReply::keywords() const {
  std::vector<std::string> found;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> words = common::text::split(lines[i]);
    if (!words.empty()) found.push_back(common::text::upper(words.front()));
  }
  return found;
}

std::vector<std::string> SmtpReply::mechanisms() const {
  std::vector<std::string> found;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> words = common::text::split(common::text::upper(lines[i]));
    if (words.empty()) continue;
    if (words.front().starts_with("AUTH=")) {
      found.push_back(words.front().substr(5));
      continue;
    }
    if (words.front() != "AUTH") continue;
    // "AUTH PLAIN LOGIN" adds PLAIN and LOGIN; a bare "AUTH" adds nothing.
    found.insert(found.end(), words.begin() + 1, words.end());
  }
  return found;
}

common::Expected<std::optional<SmtpReply>> SmtpReplyReader::next() {
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end == std::string::npos) {
      // Checked without a line end too, or a server that never sends one could make the buffer
      // grow without bound.
      if (buffer_.size() > kMaxReplyLine) return common::Error{"the server's reply line is too long"};
      return std::optional<SmtpReply>{};
    }
    if (end > kMaxReplyLine) return common::Error{"the server's reply line is too long"};
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();

    const bool coded =
        line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; });
    if (!coded || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) return not_smtp(line);
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (!partial_.lines.empty() && code != partial_.code) {
      return common::Error{"the server's reply changes its code midway"};
    }
    partial_.code = code;
    // "250-SIZE 1000" leaves "SIZE 1000". A line with no text is still stored as an empty one,
    // because a non-empty list is what marks a reply as begun.
    partial_.lines.push_back(line.size() > 4 ? line.substr(4) : "");
    if (line.size() == 3 || line[3] == ' ') return std::optional<SmtpReply>(std::exchange(partial_, SmtpReply{}));
    // Reached only when more lines are to follow, so a reply whose hundredth line is its last
    // still passes.
    if (partial_.lines.size() >= kMaxReplyLines) return common::Error{"the server's reply is too long"};
  }
}

}  // namespace oxlan::notifications
