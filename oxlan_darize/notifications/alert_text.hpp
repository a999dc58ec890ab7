#pragma once
// What an alert says: the e-mail's subject and its text and HTML bodies, the Telegram message,
// and the MIME message that carries the e-mail.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"

namespace oxlan::notifications {

// One alert as the entry points hand it on.
struct Alert {
  std::string action;  // "FROZEN" or "KILLED" (the test e-mail: "TEST")
  std::string reason;
  std::string policy_name;
  std::string rule_matched;
  std::string command;
  std::string mode = "autonomous";
  std::optional<common::Json> details;  // carried along, shown nowhere
};

// The address of the product's public source page, the last line of every alert e-mail.
inline constexpr std::string_view kSourcePage = "https://oxlan.example/source";

// "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;"; quotes stay.
std::string html_escape(std::string_view text);

// `epoch` as local time in `format` (strftime, "%Z" included).
std::string local_time_text(double epoch, const char* format);

struct AlertEmail {
  std::string subject;
  std::string body_text;  // lines joined by "\n"
  std::string body_html;
};

// The e-mail of `alert`, stamped with `timestamp` ("%Y-%m-%d %H:%M:%S %Z" of the send).
AlertEmail format_alert_email(const Alert& alert, std::string_view timestamp);
// The same, stamped with the clock's local time now.
AlertEmail format_alert_email(const Alert& alert, const common::Clock& clock);

// The Bot API's limit on a message's text: UTF-16 code units, counted once the markup is parsed.
inline constexpr std::size_t kTelegramTextLimit = 4096;

// The length of Telegram HTML as the limit above is checked against it, counted on the text as
// written (markup and escapes included, each ill-formed UTF-8 sequence as the one U+FFFD it is
// sent as): never less than the Bot API's own count, so a text within the limit by it fits.
std::size_t telegram_length(std::string_view html);

// `text` escaped (html_escape) and, when that is longer than `room` by telegram_length, cut at a
// character boundary and marked "…" (the whole within `room`; empty when `room` is 0).
std::string html_escape_within(std::string_view text, std::size_t room);

// The Telegram alert in Telegram's HTML, stamped with `timestamp` ("%Y-%m-%d %H:%M:%S"). A text
// beyond kTelegramTextLimit is cut to fit it: the command first, then the reason, the policy
// name and the risk level, each marked where it was cut.
std::string format_telegram_message(std::string_view action, std::string_view reason, std::string_view policy_name,
                                    std::string_view risk_level, std::string_view command, std::string_view timestamp);

// A message ready for the SMTP envelope.
struct MailMessage {
  std::string sender;
  std::string recipient;
  std::string data;  // the whole message, CRLF line ends, 7-bit
};

// `epoch` as the date of a mail header, in local time with its offset:
// "Tue, 14 Nov 2023 22:13:20 +0100" (English names whatever the locale).
std::string mail_date_text(double epoch);

// The multipart/alternative message of `email` from `sender` to `recipient`, sent at `sent_at`
// (its Date; a Message-ID is made for it in the sender's domain), each part in the lightest
// encoding that keeps it 7-bit with lines of at most 998 octets (7bit, else quoted-printable
// for ASCII, else base64 of UTF-8). Refuses a sender or recipient holding a line break, a
// control character or a character outside ASCII. `boundary` may be left empty for a random
// one.
common::Expected<MailMessage> build_mail_message(const AlertEmail& email, std::string_view sender,
                                                 std::string_view recipient, double sent_at, std::string boundary = {});

}  // namespace oxlan::notifications
