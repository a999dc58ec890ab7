#pragma once
// The mail server's side of the dialogue as the sender reads it: bytes in, whole replies out
// (a three-digit code and its lines), with the EHLO reply's extensions and login mechanisms.
// Everything here is the server's word, so every limit is ours: a line of at most
// kMaxReplyLine octets, a reply of at most kMaxReplyLines lines.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace oxlan::notifications {

inline constexpr std::size_t kMaxReplyLine = 2048;  // RFC 5321 allows 512; some slack, no more
inline constexpr std::size_t kMaxReplyLines = 100;

// One reply: its code and the text of each of its lines (after the code and its separator).
struct SmtpReply {
  int code = 0;
  std::vector<std::string> lines;

  // The reply for an error text: the code and its first line, shortened, controls escaped.
  std::string shown() const;
  // The extension keywords of an EHLO reply (its first line is the server's name), upper case.
  std::vector<std::string> keywords() const;
  // The mechanisms an EHLO reply offers after "AUTH" (or the old "AUTH="), upper case.
  std::vector<std::string> mechanisms() const;
};

// Collects what the server sends and cuts it into replies.
class SmtpReplyReader {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole reply; nullopt while more bytes are needed; an error for what is not SMTP
  // or passes a limit (the reader is of no further use then).
  common::Expected<std::optional<SmtpReply>> next();
  // Whether bytes are held that no reply has taken yet.
  bool holds_bytes() const { return !buffer_.empty() || !partial_.lines.empty(); }

 private:
  std::string buffer_;
  SmtpReply partial_;  // the lines of a reply read so far
};

}  // namespace oxlan::notifications
