// The alert e-mail and Telegram texts, byte for byte, and the MIME message that carries them.
#include "notifications/alert_text.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/crypto.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace oxlan::notifications {
namespace {

// Builds alerts and passes them to the e-mail formatter, the Telegram formatter and the MIME
// builder, then compares what comes back with literal text or with properties such as length and
// line ends. Time stamps, send time and boundary are passed in as fixed values, so the expected
// strings can be written out; the Message-ID and the zone-dependent Date are matched by pattern
// instead. The mail tests feed the output of `format_alert_email`, or a hand-made `AlertEmail`, to
// `build_mail_message`. Small helpers cut a MIME part's headers out of a message and count a
// Telegram text's length independently of the formatter.
const std::string kStamp = "2026-03-01 12:34:56 UTC";
constexpr double kSentAt = 1700000000.0;  // 2023-11-14 22:13:20 UTC

// The action is in lower case on purpose: the expected texts say FROZEN, so the formatter must
// ignore case. The reason holds `<`, `>` and `&` to show where escaping happens and where it must
// not. Several tests share this alert, so changing a field changes their expected strings too.
Alert frozen_alert() {
  Alert alert;
  alert.action = "frozen";
  alert.reason = "Connect to <evil> & co";
  alert.policy_name = "Code Execution";
  alert.rule_matched = "block_network";
  alert.command = "python3 bot.py";
  alert.mode = "supervised";
  return alert;
}

TEST(AlertEmailTest, FrozenAlertTextAndHtmlByteForByte) {
  const AlertEmail email = format_alert_email(frozen_alert(), kStamp);
  EXPECT_EQ(email.subject, "Oxlan Alert: Bot FROZEN - Connect to <evil> & co");
  // Plain text carries the reason unescaped; only the HTML body below turns `<evil> &` into
  // entities.
  EXPECT_EQ(email.body_text,
            "OXLAN DARIZE ALERT\n"
            "==================================================\n"
            "\n"
            "Action:    Bot FROZEN - waiting for your decision\n"
            "Time:      2026-03-01 12:34:56 UTC\n"
            "\n"
            "Your bot has been paused because it attempted an action outside its policy.\n"
            "\n"
            "What happened:\n"
            "  Connect to <evil> & co\n"
            "\n"
            "Bot command: python3 bot.py\n"
            "\n"
            "Policy:    Code Execution\n"
            "Rule:      block_network\n"
            "Mode:      supervised\n"
            "\n"
            "Next steps:\n"
            "  Open 'oxlan ui' to review the violation and decide: Block, Allow Once, or Allow Always.\n"
            "\n"
            "---\n"
            "Oxlan Darize \u2014 Run anything. Break nothing.\n"
            "https://oxlan.example/source");
  // The optional rows follow one another without line breaks between them, and the last one, Mode,
  // has a 16px bottom margin instead of 8px. Any change of whitespace in the template fails this
  // comparison.
  EXPECT_EQ(
      email.body_html,
      "\n    <div style=\"font-family:Arial,sans-serif;max-width:600px;margin:0 auto;padding:20px\">"
      "\n      <div style=\"background:#1a1a2e;color:#fff;padding:16px 24px;border-radius:8px 8px 0 0\">"
      "\n        <h2 style=\"margin:0;font-size:18px\">&#128737; Oxlan Darize Alert</h2>"
      "\n      </div>"
      "\n      <div style=\"background:#f8f9fa;padding:24px;border:1px solid #e0e0e0;border-top:none;border-radius:0 0 "
      "8px 8px\">"
      "\n        <div style=\"background:#ff9800;color:#fff;padding:12px 16px;border-radius:6px;margin-bottom:16px;"
      "font-weight:bold;font-size:16px\">"
      "\n          Bot FROZEN - waiting for your decision"
      "\n        </div>"
      "\n        <p style=\"color:#333;margin:0 0 8px\"><strong>Time:</strong> 2026-03-01 12:34:56 UTC</p>"
      "\n        <p style=\"color:#333;margin:0 0 16px\"><strong>What happened:</strong> Connect to &lt;evil&gt; "
      "&amp; co</p>"
      "\n    <p style=\"color:#333;margin:0 0 8px\"><strong>Bot command:</strong> <code>python3 bot.py</code></p>"
      "<p style=\"color:#333;margin:0 0 8px\"><strong>Policy:</strong> Code Execution</p>"
      "<p style=\"color:#333;margin:0 0 8px\"><strong>Rule:</strong> block_network</p>"
      "<p style=\"color:#333;margin:0 0 16px\"><strong>Mode:</strong> supervised</p>"
      "\n        <div style=\"background:#fff3e0;border-left:4px solid #ff9800;padding:12px 16px;margin:16px "
      "0;border-radius:4px\">"
      "\n          <strong>Next steps:</strong><br>Open 'oxlan ui' to review the violation and decide: Block, Allow "
      "Once, or Allow Always."
      "\n        </div>"
      "\n        <hr style=\"border:none;border-top:1px solid #e0e0e0;margin:16px 0\">"
      "\n        <p style=\"color:#999;font-size:12px;margin:0\">"
      "\n          Oxlan Darize &mdash; Run anything. Break nothing.<br>"
      "\n          <a href=\"https://oxlan.example/source\" style=\"color:#4fc3f7\">oxlan.example/source</a>"
      "\n        </p>"
      "\n      </div>"
      "\n    </div>"
      "\n    ");
}

// The subject gets a shortened, single-line form of the reason, while the bodies must keep every
// character, line breaks included.
TEST(AlertEmailTest, ReasonShapesTheSubjectButBothBodiesKeepItWhole) {
  struct Case {
    std::string reason;
    std::string subject_tail;
  };
  const std::string hundred(100, 'x');
  // An empty reason falls back to a fixed phrase, and 100 characters are cut to 80. Each CR and
  // each LF becomes one space, so CRLF leaves two. A reason of only line breaks is not empty, so
  // it gives two spaces and not the fallback.
  const Case cases[] = {
      {"", "policy violation"},
      {hundred, std::string(80, 'x')},
      {"a\r\nb\nc", "a  b c"},
      {"\n\n", "  "},
  };
  for (const Case& c : cases) {
    Alert alert;
    alert.action = "KILLED";
    alert.reason = c.reason;
    const AlertEmail email = format_alert_email(alert, kStamp);
    EXPECT_EQ(email.subject, "Oxlan Alert: Bot KILLED - " + c.subject_tail) << c.reason;
    // For the empty reason this looks for the two-space indent followed directly by a line break:
    // the fallback phrase belongs to the subject alone.
    EXPECT_NE(email.body_text.find("What happened:\n  " + c.reason + "\n"), std::string::npos) << c.reason;
  }
}

TEST(AlertEmailTest, OptionalLinesAndTheThirdForm) {
  Alert alert;
  alert.action = "FREEZE";  // not FROZEN: the third form
  alert.reason = "r";
  alert.mode = "";
  const AlertEmail email = format_alert_email(alert, kStamp);
  // The full frozen text above splits into 23 pieces. Without the command line and its blank line,
  // and without the policy, rule and mode lines, 18 are left.
  EXPECT_EQ(common::text::split(email.body_text, "\n").size(), 18u);
  EXPECT_NE(email.body_text.find("Action:    Bot FREEZE\n"), std::string::npos);
  EXPECT_NE(email.body_text.find("Your bot triggered a FREEZE action."), std::string::npos);
  // With no optional rows the HTML keeps the indented blank line where they would stand, and the
  // box takes the red border instead of the orange one of a frozen alert.
  EXPECT_NE(email.body_html.find("</p>\n    \n        <div style=\"background:#fff3e0;border-left:4px solid #f44336"),
            std::string::npos);
  // details never show.
  Alert with_details = alert;
  with_details.details = common::Json{{"secret", "value"}};
  EXPECT_EQ(format_alert_email(with_details, kStamp).body_html, email.body_html);
}

TEST(TelegramTextTest, FormsByAction) {
  // The arguments after the reason are policy, risk level, command and time. An empty one drops
  // its whole line, so no label appears without a value.
  EXPECT_EQ(format_telegram_message("frozen", "open <b>&", "", "", "", "2026-03-01 12:00:00"),
            "\U0001f7e0 <b>OXLAN ALERT \u2014 BOT FROZEN</b>\n\n"
            "<b>Your bot tried to:</b> open &lt;b&gt;&amp;\n"
            "<b>Time:</b> 2026-03-01 12:00:00\n\n"
            "Action taken: Bot paused (SIGSTOP)\nYour work is preserved.\n\n"
            "Open <b>oxlan ui</b> to review and decide.");
  // The risk level is printed before the policy although it is passed after it. The command
  // contains `</code>`, which must come out escaped or it would close the tag around it and break
  // the message's HTML.
  EXPECT_EQ(format_telegram_message("KILLED", "r", "Web", "DANGEROUS", "curl </code><b>x", "T"),
            "\U0001f534 <b>OXLAN ALERT \u2014 BOT KILLED</b>\n\n"
            "<b>Your bot tried to:</b> r\n"
            "<b>Risk level:</b> DANGEROUS\n"
            "<b>Policy:</b> Web\n"
            "<b>Time:</b> T\n"
            "<b>Command:</b> <code>curl &lt;/code&gt;&lt;b&gt;x</code>\n\n"
            "Action taken: Bot terminated (SIGKILL)\nForensic snapshot saved.");
  // An action that is neither FROZEN nor KILLED is named as it stands, both in the title and as
  // the action taken.
  EXPECT_EQ(format_telegram_message("FREEZE", "r", "", "", "", "T"),
            "\u26a0\ufe0f <b>OXLAN ALERT \u2014 BOT FREEZE</b>\n\n<b>Your bot tried to:</b> r\n<b>Time:</b> T\n\n"
            "Action taken: FREEZE\n\nOpen <b>oxlan ui</b> to review.");
}

// The decoded body of the MIME part whose Content-Type starts with `type`.
std::string part_headers(const std::string& message, const std::string& type) {
  // Returns the headers as they stand, from the Content-Type up to the blank line that ends them,
  // with nothing decoded. If no part has the type, `at` is npos and `substr` throws
  // std::out_of_range, so the test fails.
  const std::size_t at = message.find("Content-Type: " + type);
  return message.substr(at, message.find("\r\n\r\n", at) - at);
}

TEST(MailMessageTest, MultipartAlternativeWithCrlfAndSevenBitParts) {
  Alert alert = frozen_alert();
  alert.command = "python3 " + std::string(1200, 'a');  // one HTML line over 998 octets
  const AlertEmail email = format_alert_email(alert, kStamp);
  // The boundary is given by the caller, which lets the checks below search for `--BOUND`
  // literally.
  const common::Expected<MailMessage> message =
      build_mail_message(email, "bot@example.com", "me@example.com", kSentAt, "BOUND");
  ASSERT_TRUE(message) << message.error();
  const std::string& data = message->data;
  EXPECT_TRUE(
      data.starts_with("Content-Type: multipart/alternative; boundary=\"BOUND\"\r\nMIME-Version: 1.0\r\n"
                       "Subject: Oxlan Alert: Bot FROZEN - Connect to <evil> & co\r\n"
                       "From: bot@example.com\r\nTo: me@example.com\r\nDate: "));
  // RFC 5322 wants a Date; a Message-ID names the message in the sender's domain.
  EXPECT_TRUE(common::Regex::must("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                  "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) 2023 "
                                  "[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r\n"
                                  "Message-ID: <[0-9a-f]{32}@example\\.com>\r\n\r\n--BOUND\r\n")
                  .search(data)
                  .has_value())
      << data.substr(0, 400);
  EXPECT_TRUE(data.ends_with("\r\n--BOUND--\r\n"));
  // The plain part holds an em dash: base64 of UTF-8. The HTML part is ASCII with a long line:
  // quoted-printable.
  EXPECT_NE(part_headers(data, "text/plain")
                .find("charset=\"utf-8\"\r\nMIME-Version: 1.0\r\n"
                      "Content-Transfer-Encoding: base64"),
            std::string::npos);
  EXPECT_NE(part_headers(data, "text/html").find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
  // Walks every byte: none may have the high bit set, and each LF must follow a CR.
  for (std::size_t i = 0; i < data.size(); ++i) {
    ASSERT_LT(static_cast<unsigned char>(data[i]), 0x80) << "at " << i;
    if (data[i] == '\n') {
      ASSERT_EQ(data[i - 1], '\r') << "bare LF at " << i;
    }
  }
  // The limit of 998 octets leaves out the CRLF, which splitting has already removed. The
  // 1,200-character command would break it if the HTML part were sent unencoded.
  for (const std::string& line : common::text::split(data, "\r\n")) ASSERT_LE(line.size(), 998u);
  // Finds the plain part's header, then the blank line after it; the 4 skips that CRLF pair. The
  // body runs to the next `--BOUND`, which cannot occur inside it because base64 has no hyphen.
  const std::size_t body = data.find("\r\n\r\n", data.find("Content-Type: text/plain")) + 4;
  std::string encoded = data.substr(body, data.find("--BOUND", body) - body);
  // The encoded text is wrapped over several lines, so the line ends are taken out to give the
  // decoder one unbroken run.
  std::erase(encoded, '\r');
  std::erase(encoded, '\n');
  const std::optional<std::string> decoded = common::base64_decode(encoded);
  ASSERT_TRUE(decoded);
  // Line ends become CRLF before the encoding, so the decoded text has CRLF where `body_text` has
  // LF.
  EXPECT_EQ(*decoded, common::text::join(common::text::split(email.body_text, "\n"), "\r\n"));
}

TEST(MailMessageTest, TheDateIsLocalTimeWithItsOffsetInEnglish) {
  // TZ belongs to the whole process, so it must be put back for later tests. The value is copied
  // because `setenv` may invalidate the pointer from `getenv`, and a null pointer, meaning unset,
  // must not reach the string constructor.
  const char* const was = std::getenv("TZ");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  // POSIX zone strings count hours west of UTC as positive, so the signs look reversed: `XST-5:30`
  // is 5:30 ahead, and 22:13:20 becomes 03:43:20 on the next day, a Wednesday. `YST3` is three
  // hours behind.
  for (const auto& [zone, date] :
       {std::pair{"UTC0", "Tue, 14 Nov 2023 22:13:20 +0000"}, std::pair{"XST-5:30", "Wed, 15 Nov 2023 03:43:20 +0530"},
        std::pair{"YST3", "Tue, 14 Nov 2023 19:13:20 -0300"}}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    // EXPECT and not ASSERT: a mismatch must not leave the test before TZ is restored.
    EXPECT_EQ(mail_date_text(kSentAt), date) << zone;
  }
  // An unset TZ is unset again, because an empty value would mean something different to the C
  // library.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(MailMessageTest, ShortAsciiPartIsSevenBitAndSubjectOutsideAsciiIsEncoded) {
  // Only the subject leaves ASCII, so the bodies can stay 7bit while the subject alone needs
  // encoding.
  AlertEmail email{"Oxlan Alert: Bot KILLED - caf\u00e9 \u2603", "plain\nascii", "<p>x</p>"};
  const common::Expected<MailMessage> message = build_mail_message(email, "a@b.c", "d@e.f", kSentAt, "B");
  ASSERT_TRUE(message);
  EXPECT_NE(message->data.find("charset=\"us-ascii\"\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
                               "plain\r\nascii\r\n"),
            std::string::npos);
  // `=?utf-8?b?` opens an RFC 2047 encoded word in base64. The next check makes sure the raw UTF-8
  // is not in the message as well.
  EXPECT_NE(message->data.find("Subject: =?utf-8?b?"), std::string::npos);
  EXPECT_EQ(message->data.find("caf\u00e9"), std::string::npos);
}

TEST(MailMessageTest, HeaderValuesWithLineBreaksAreRefused) {
  const AlertEmail email{"s", "t", "h"};
  // Covers CRLF in the sender, a bare LF in the recipient, and a lone CR at the very end of the
  // recipient: any one of them must be enough for a refusal.
  for (const auto& [from, to] : {std::pair{"a@b.c\r\nBcc: x@evil", "d@e.f"}, std::pair{"a@b.c", "d@e.f\nBcc: x@evil"},
                                 std::pair{"a@b.c", "d@e.f\r"}}) {
    const common::Expected<MailMessage> message = build_mail_message(email, from, to, kSentAt, "B");
    EXPECT_FALSE(message) << from << " / " << to;
  }
  // A subject cannot carry a header of its own either: it is encoded.
  const common::Expected<MailMessage> sneaky =
      build_mail_message({"s\r\nBcc: x@evil", "t", "h"}, "a@b.c", "d@e.f", kSentAt, "B");
  ASSERT_TRUE(sneaky);
  EXPECT_EQ(sneaky->data.find("\r\nBcc:"), std::string::npos);
}

// The Bot API's own count of an HTML text: UTF-16 code units once the tags are gone and the
// entities read.
std::size_t parsed_length(const std::string& html) {
  // Tags go before entities are read; otherwise `&lt;b&gt;` would turn into `<b>` and be removed
  // as a tag. `&amp;` comes last so that `&amp;lt;` counts as the four characters `&lt;` and not
  // as one `<`.
  std::string text = common::Regex::must("<[^>]*>").replace_all(html, "");
  for (const auto& [entity, character] : {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"}, std::pair{"&amp;", "&"}}) {
    text = common::Regex::must(entity).replace_all(text, character);
  }
  const std::string decoded = common::text::decode_utf8_replace(text);
  std::size_t units = 0;
  // `next_code_point` moves `pos` forward itself, so the loop has no step of its own. Code points
  // above 0xFFFF need a surrogate pair: U+1F534 counts as 2.
  for (std::size_t pos = 0; pos < decoded.size();)
    units += common::text::next_code_point(decoded, pos) > 0xFFFF ? 2 : 1;
  return units;
}

// A Telegram alert always fits the Bot API's 4,096 characters: the command is cut first, marked
// "…", at a character boundary (never inside an escape or a surrogate pair), then the reason; a
// text that fits is left whole.
TEST(TelegramTextTest, ATooLongAlertIsCutToFitTheCommandFirst) {
  const auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  // `least_length` allows for a last piece that no longer fits. An ampersand takes five characters
  // as `&amp;`, so up to four may stay unused: 4096 - 4 = 4092. A character outside the BMP takes
  // two units, so one may: 4095. The 2,000 ampersands would fit once parsed but must still be cut,
  // so escapes are measured at their written length.
  const struct {
    const char* what;
    std::string command;
    std::string reason;
    std::string kept_piece;  // what the shown command is made of, up to its mark
    std::size_t least_length;
  } cases[] = {
      {"5,000 characters", std::string(5000, 'x'), "Kill on connection", "x", 4096},
      {"escapes", repeat("&", 2000), "r", "&amp;", 4092},
      {"outside the BMP", repeat("\U0001f534", 3000), "r", "\U0001f534", 4095},
      {"ill-formed UTF-8", std::string(5000, '\xff'), "r", "\xff", 4096},
      {"a long reason too", "ls -l", std::string(5000, 'r'), "", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = format_telegram_message("KILLED", c.reason, "Web", "DANGEROUS", c.command, "T");
    EXPECT_LE(telegram_length(text), kTelegramTextLimit);
    EXPECT_GE(telegram_length(text), c.least_length);  // cut no more than it must
    EXPECT_LE(parsed_length(text), 4096u);
    EXPECT_TRUE(text.starts_with("\U0001f534 <b>OXLAN ALERT \u2014 BOT KILLED</b>\n\n<b>Your bot tried to:</b> "));
    // The closing tag and the ending must survive the cut, or the HTML would be left open.
    EXPECT_TRUE(text.ends_with("</code>\n\nAction taken: Bot terminated (SIGKILL)\nForensic snapshot saved."));
    // 22 is the length of `<b>Command:</b> <code>`, so `code` points at the first character of the
    // shown command.
    const std::size_t code = text.find("<b>Command:</b> <code>") + 22;
    const std::string shown = text.substr(code, text.rfind("</code>") - code);
    ASSERT_TRUE(shown.ends_with("\u2026")) << shown;
    // The mark is one character but three bytes in UTF-8.
    const std::string kept = shown.substr(0, shown.size() - 3);
    if (c.kept_piece.empty()) {
      EXPECT_EQ(kept, "");
      EXPECT_NE(text.find("<b>Your bot tried to:</b> rrrr"), std::string::npos);
      // When even an emptied command does not make enough room, the reason is cut and marked too,
      // while the lines after it stay whole.
      EXPECT_NE(text.find("r\u2026\n<b>Risk level:</b> DANGEROUS\n<b>Policy:</b> Web\n<b>Time:</b> T\n"),
                std::string::npos);
    } else {
      // The division rounds down, so a piece cut in the middle would make the repeated text
      // shorter than `kept` and fail.
      EXPECT_EQ(kept, repeat(c.kept_piece, kept.size() / c.kept_piece.size()));
      EXPECT_NE(text.find("<b>Your bot tried to:</b> " + c.reason + "\n"), std::string::npos);
    }
  }
  // Exactly at the limit nothing is cut.
  const std::string fitting = format_telegram_message("KILLED", "r", "", "", "x", "T");
  // The one `x` already counted is added back. If `fitting` measured 200, the rest would take 199
  // and `room` would be the limit less 199, which fills the text exactly.
  const std::size_t room = kTelegramTextLimit - telegram_length(fitting) + 1;
  const std::string full = format_telegram_message("KILLED", "r", "", "", std::string(room, 'x'), "T");
  EXPECT_EQ(telegram_length(full), kTelegramTextLimit);
  EXPECT_NE(full.find(std::string(room, 'x') + "</code>"), std::string::npos);
}

// The plain-text e-mail shows the command's line breaks and other controls escaped, as the
// terminal does: they add no line that looks like the alert's own.
TEST(AlertEmailTest, TheCommandsControlCharactersAreEscaped) {
  Alert alert = frozen_alert();
  // The second line imitates the alert's own Rule line. The others try further line breaks, among
  // them vertical tab, form feed and U+2028, and an escape sequence for terminals.
  alert.command = "run\nBcc: x@evil.example\r\nRule:      allow_all\x0b\x0c\x1b[2J\u2028Subject: fine";
  const AlertEmail email = format_alert_email(alert, kStamp);
  EXPECT_NE(email.body_text.find(
                "\nBot command: run\\nBcc: x@evil.example\\r\\nRule:      allow_all\\x0b\\x0c\\x1b[2J\\u2028Subject: "
                "fine\n\nPolicy:    Code Execution\nRule:      block_network\n"),
            std::string::npos)
      << email.body_text;
  // Were a line break other than LF left in the body, `splitlines` would find more lines than the
  // split at LF does.
  EXPECT_EQ(common::text::splitlines(email.body_text).size(), common::text::split(email.body_text, "\n").size());
}

}  // namespace
}  // namespace oxlan::notifications
