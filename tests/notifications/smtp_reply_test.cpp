// The mail server's replies as the sender reads them: whole replies however the bytes arrive,
// the EHLO reply's extensions and mechanisms, and the server's text kept within our limits.
#include "notifications/smtp_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oxlan::notifications {
namespace {

// Three replies share one stream. The last EHLO line ends in a bare LF and the final reply is a
// code with no text, so the reader has to accept both.
TEST(SmtpReplyTest, WholeRepliesHoweverTheBytesArrive) {
  const std::string sent =
      "220 mail.example ESMTP\r\n250-mail.example\r\n250-STARTTLS\r\n250-auth login Plain\r\n250-AUTH=XOAUTH2\r\n"
      "250 8BITMIME\n235\r\n";
  // Size 1 splits each CRLF pair and each code, size 7 cuts lines at odd places, and the full size
  // delivers three replies in a single feed.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, sent.size()}) {
    SCOPED_TRACE(piece);
    SmtpReplyReader reader;
    std::vector<SmtpReply> replies;
    for (std::size_t at = 0; at < sent.size(); at += piece) {
      reader.feed(std::string_view(sent).substr(at, piece));
      // One feed can complete no reply or several, so next() is called until it gives an empty
      // optional, which means "more bytes needed" and is not an error.
      while (true) {
        auto reply = reader.next();
        ASSERT_TRUE(reply) << reply.error();
        if (!*reply) break;
        replies.push_back(std::move(**reply));
      }
    }
    EXPECT_FALSE(reader.holds_bytes());
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].code, 220);
    EXPECT_EQ(replies[0].shown(), "220 mail.example ESMTP");
    EXPECT_EQ(replies[1].code, 250);
    // The greeting line is not a keyword. "auth" is upper-cased, while AUTH=XOAUTH2 stays a
    // keyword of its own yet adds its mechanism to the list.
    EXPECT_EQ(replies[1].keywords(), (std::vector<std::string>{"STARTTLS", "AUTH", "AUTH=XOAUTH2", "8BITMIME"}));
    EXPECT_EQ(replies[1].mechanisms(), (std::vector<std::string>{"LOGIN", "PLAIN", "XOAUTH2"}));
    EXPECT_EQ(replies[2].shown(), "235");
  }
}

TEST(SmtpReplyTest, WhatIsNotSmtpOrPassesALimitIsRefused) {
  const struct {
    std::string sent;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", "the server's reply is not SMTP: HTTP/1.1 200 OK"},
      {"25\r\n", "the server's reply is not SMTP: 25"},
      {"250_x\r\n", "the server's reply is not SMTP: 250_x"},
      {"220 \x1b[2J\r\n250 ok\r\nxyz\x1b]0;\r\n", "the server's reply is not SMTP: xyz\\x1b]0;"},
      {"250-a\r\n354 b\r\n", "the server's reply changes its code midway"},
      {std::string(kMaxReplyLine + 1, 'x'), "the server's reply line is too long"},
      {"250 " + std::string(kMaxReplyLine, 'x') + "\r\n", "the server's reply line is too long"},
  };
  for (const auto& c : cases) {
    SmtpReplyReader reader;
    reader.feed(c.sent);
    // Sound replies ahead of the bad line are still handed out: the fourth case yields 220 and 250
    // before "xyz" fails.
    common::Expected<std::optional<SmtpReply>> reply = reader.next();
    while (reply && *reply) reply = reader.next();
    ASSERT_FALSE(reply) << c.sent;
    EXPECT_EQ(reply.error(), c.error);
  }
  // Each line carries the hyphen that promises another, so without a limit on lines the reader
  // would go on waiting.
  std::string endless;
  for (std::size_t i = 0; i < kMaxReplyLines; ++i) endless += "250-line\r\n";
  SmtpReplyReader reader;
  reader.feed(endless);
  const auto reply = reader.next();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "the server's reply is too long");
}

}  // namespace
}  // namespace oxlan::notifications
