/*
 * Builds the texts that tell a user about a bot's alert: an email with a plain and an HTML body,
 * the complete MIME message that carries it, and a Telegram message in HTML. For mail,
 * format_alert_email makes the subject and both bodies, and build_mail_message then checks the
 * addresses, encodes the subject and wraps each body as one part. format_telegram_message works
 * apart from these: it escapes the fields, puts the message together and cuts field after field
 * while it is too long. Nothing is kept between calls, but the results also depend on the local
 * time zone and, for mail, on random identifiers.
 */
#include "notifications/alert_text.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace oxlan::notifications {

namespace {

const std::string kPlainRule(50, '=');

struct FixedTexts {
  std::string banner;
  std::string detail;
  std::string next_step;
  std::string colour;
};

// The comparisons are with upper-case names, so the action must have gone through text::upper
// first; "killed" would get the general texts at the end.
FixedTexts fixed_texts(const std::string& action) {
  if (action == "FROZEN") {
    return {"Bot FROZEN - waiting for your decision",
            "Your bot has been paused because it attempted an action outside its policy.",
            "Open 'oxlan ui' to review the violation and decide: Block, Allow Once, or Allow Always.", "#ff9800"};
  }
  if (action == "KILLED") {
    return {"Bot KILLED - threat detected", "Your bot was terminated because a confirmed threat was detected.",
            "Review the violation details below. No further action needed \u2014 the threat was stopped.", "#f44336"};
  }
  return {"Bot " + action, "Your bot triggered a " + action + " action.", "Open 'oxlan ui' to review.", "#f44336"};
}

// The search goes on behind the inserted text, so a `to` that contains `from` does not loop.
// `from` must not be empty, as an empty text is found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Line breaks of any kind as CRLF.
std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      // A CRLF pair is taken as one break; without the skip its LF would add a second.
      // "a\r\nb\rc\n" comes out with three breaks.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Whether CRLF text may go as it is: ASCII without NUL or other stray controls, lines of at most
// 998 octets.
bool fits_7bit(std::string_view text) {
  std::size_t line = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      line = 0;
      ++i;
      continue;
    }
    // Only CR directly followed by LF was accepted above, so a CR or LF standing alone is refused
    // here with the other controls.
    if (c >= 0x80 || c == 0 || c == '\r' || c == '\n' || (c < 0x20 && c != '\t') || c == 0x7f) return false;
    // The count leaves out the CRLF, as the mail standard's limit does. At the 999th octet the
    // text is refused, and mime_part turns to quoted-printable, whose soft breaks keep the lines
    // short.
    if (++line > 998) return false;
  }
  return true;
}

// Expects CRLF text: the pairs stay real line breaks, while a lone CR or LF would be escaped as
// data. For example, "a=b " becomes "a=3Db=20".
std::string quoted_printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t column = 0;
  const auto emit = [&](std::string_view piece) {
    // Stopping at 75 leaves room for the "=" of a soft break within the 76 characters a line may
    // have. A piece is written whole, so an escape is never split: at column 74, "=3D" would reach
    // 77 and moves to the next line.
    if (column + piece.size() > 75) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      column = 0;
      ++i;
      continue;
    }
    // Blanks at the end of a line may be stripped on the way, so they are escaped there. The end
    // of the text counts as a line end too, because mime_part puts a CRLF behind it.
    const bool line_end = i + 1 == text.size() || (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !line_end);
    if (literal) {
      emit(std::string_view(text.data() + i, 1));
    } else {
      const char escaped[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      emit(std::string_view(escaped, 3));
    }
  }
  return out;
}

std::string base64_lines(std::string_view bytes) {
  const std::string encoded = common::base64_encode(bytes);
  std::string out;
  // 76 characters are 19 whole groups of four, so no group is split between lines. 100 bytes
  // encode to 136 characters, written as lines of 76 and 60; empty input gives no line.
  for (std::size_t at = 0; at < encoded.size(); at += 76) {
    out += encoded.substr(at, 76);
    out += "\r\n";
  }
  return out;
}

// Tries the encodings from the most readable to the most general: 7bit, quoted-printable for ASCII
// with long lines or controls, base64 for everything else. The breaks are made CRLF first because
// both fits_7bit and quoted_printable rely on it. Every branch with text ends the body in CRLF, so
// that the next boundary starts on a line of its own.
std::string mime_part(std::string_view subtype, std::string_view text) {
  const std::string canonical = crlf_lines(text);
  std::string head = "Content-Type: text/" + std::string(subtype);
  std::string body;
  if (fits_7bit(canonical)) {
    head += "; charset=\"us-ascii\"\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: 7bit\r\n";
    body = canonical + "\r\n";
  } else if (common::text::is_ascii(canonical)) {
    head += "; charset=\"us-ascii\"\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: quoted-printable\r\n";
    body = quoted_printable(canonical) + "\r\n";
  } else {
    // The plain body made by format_alert_email comes here each time, since its closing line holds
    // an em dash.
    head += "; charset=\"utf-8\"\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n";
    body = base64_lines(common::text::decode_utf8_replace(canonical));
  }
  // The empty line made by this CRLF ends the part's headers; without it the body would be read as
  // more of them.
  return head + "\r\n" + body;
}

// A header value: as it is when it is printable ASCII, else RFC 2047 encoded words of UTF-8
// (whole characters per word), folded one word per line.
std::string header_value(std::string_view value) {
  bool plain = true;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // CR and LF are below 0x20, so a value with a line break is encoded and cannot begin another
    // header line.
    if (c < 0x20 || c >= 0x7f) plain = false;
  }
  if (plain) return std::string(value);
  const std::string text = common::text::decode_utf8_replace(value);
  std::vector<std::string> words;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    common::text::next_code_point(text, next);
    // 45 bytes give 60 base64 characters, and with the 12 of the wrapping a word has 72, within
    // the 75 that RFC 2047 allows. The word is closed before the character that would pass the
    // bound, so no character is split: twenty characters of three bytes each make one word of
    // fifteen and one of five.
    if (next - start > 45) {
      words.push_back("=?utf-8?b?" + common::base64_encode(text.substr(start, pos - start)) + "?=");
      start = pos;
    }
    pos = next;
  }
  words.push_back("=?utf-8?b?" + common::base64_encode(text.substr(start)) + "?=");
  // The blank after the break marks the line as a continuation of the header. Readers drop the
  // white space between neighbouring encoded words, so the text joins up again unchanged.
  return common::text::join(words, "\r\n ");
}

// Addresses are written into the From and To headers as they are, without header_value, so
// whatever could break a header must be refused here. Only the characters are checked, not the
// form: an empty address passes.
common::Expected<void> check_address(std::string_view what, std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n') return common::Error{std::string(what) + " address holds a line break"};
    if (c < 0x20 || c >= 0x7f)
      return common::Error{std::string(what) + " address holds a character that is not allowed"};
  }
  return {};
}

// The right side of a Message-ID: the sender's domain when it is a plain host name.
std::string message_id_domain(std::string_view sender) {
  const std::size_t at = sender.rfind('@');
  const std::string_view domain = at == std::string_view::npos ? std::string_view() : sender.substr(at + 1);
  // A sender written as a name with the address in angle brackets leaves a ">" at the end of the
  // domain, which fails this test, so the fixed name is used. 253 is the longest host name DNS
  // allows.
  const bool plain = !domain.empty() && domain.size() <= 253 && std::all_of(domain.begin(), domain.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  return plain ? std::string(domain) : std::string("oxlan.localhost");
}

// The escaped fields of a Telegram alert, in the order they are cut when it is too long.
struct TelegramFields {
  std::string command;
  std::string reason;
  std::string policy_name;
  std::string risk_level;
};

// The fields in `shown` must be escaped already, as they are placed between tags. The flags tell
// whether the caller gave a field, so one that was cut down keeps its line and its label.
std::string telegram_text(std::string_view action, const TelegramFields& shown, bool has_policy, bool has_risk,
                          bool has_command, std::string_view timestamp) {
  const std::string upper = common::text::upper(action);
  std::string marker = "\u26a0\ufe0f";
  std::string title = "OXLAN ALERT \u2014 BOT " + upper;
  std::string taken = "Action taken: " + upper;
  std::string next = "Open <b>oxlan ui</b> to review.";
  if (upper == "FROZEN") {
    marker = "\U0001f7e0";
    taken = "Action taken: Bot paused (SIGSTOP)\nYour work is preserved.";
    next = "Open <b>oxlan ui</b> to review and decide.";
  } else if (upper == "KILLED") {
    marker = "\U0001f534";
    taken = "Action taken: Bot terminated (SIGKILL)\nForensic snapshot saved.";
    // An empty `next` leaves out both the last line and the blank line before it: after a kill
    // there is nothing to decide.
    next.clear();
  }
  std::vector<std::string> lines = {marker + " <b>" + title + "</b>", "", "<b>Your bot tried to:</b> " + shown.reason};
  if (has_risk) lines.push_back("<b>Risk level:</b> " + shown.risk_level);
  if (has_policy) lines.push_back("<b>Policy:</b> " + shown.policy_name);
  lines.push_back("<b>Time:</b> " + std::string(timestamp));
  if (has_command) lines.push_back("<b>Command:</b> <code>" + shown.command + "</code>");
  lines.emplace_back();
  lines.push_back(taken);
  if (!next.empty()) {
    lines.emplace_back();
    lines.push_back(next);
  }
  return common::text::join(lines, "\n");
}

// UTF-16 code units of one code point.
std::size_t utf16_units(char32_t code_point) {
  return code_point > 0xFFFF ? 2 : 1;
}

}  // namespace

// Quotes stay as they are, so the result suits text between tags but not an attribute's value.
// Going character by character, it never escapes the "&" of an entity it has just written.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string local_time_text(double epoch, const char* format) {
  // Rounds down rather than towards zero, so that times before 1970 stay in their own second: -0.5
  // gives -1, not 0.
  const auto seconds = static_cast<time_t>(std::floor(epoch));
  struct tm local {};
  localtime_r(&seconds, &local);
  std::array<char, 128> buffer{};
  // strftime answers 0 when the text does not fit into the buffer, and the result is then empty.
  const std::size_t written = strftime(buffer.data(), buffer.size(), format, &local);
  return std::string(buffer.data(), written);
}

AlertEmail format_alert_email(const Alert& alert, const common::Clock& clock) {
  return format_alert_email(alert, local_time_text(clock.now(), "%Y-%m-%d %H:%M:%S %Z"));
}

AlertEmail format_alert_email(const Alert& alert, std::string_view timestamp) {
  const std::string action = common::text::upper(alert.action);
  // The subject has to stay on one line. CR and LF are replaced one by one, so a CRLF leaves two
  // blanks; the bodies below use the reason as it was given.
  const std::string safe_reason = replace_all(replace_all(alert.reason, "\r", " "), "\n", " ");
  const std::string short_reason =
      safe_reason.empty() ? std::string("policy violation") : std::string(common::text::head(safe_reason, 80));
  const FixedTexts texts = fixed_texts(action);
  const std::string ts(timestamp);

  AlertEmail email;
  email.subject = "Oxlan Alert: Bot " + action + " - " + short_reason;

  std::vector<std::string> lines = {"OXLAN DARIZE ALERT",
                                    kPlainRule,
                                    "",
                                    "Action:    " + texts.banner,
                                    "Time:      " + ts,
                                    "",
                                    texts.detail,
                                    "",
                                    "What happened:",
                                    "  " + alert.reason,
                                    ""};
  if (!alert.command.empty()) {
    // Escaped as the terminal shows it: the command's line breaks and controls add no lines
    // that look like the alert's own.
    lines.push_back("Bot command: " + common::text::escape_control(alert.command));
    lines.emplace_back();
  }
  if (!alert.policy_name.empty()) lines.push_back("Policy:    " + alert.policy_name);
  if (!alert.rule_matched.empty()) lines.push_back("Rule:      " + alert.rule_matched);
  if (!alert.mode.empty()) lines.push_back("Mode:      " + alert.mode);
  for (const char* line : {"", "Next steps:"}) lines.emplace_back(line);
  lines.push_back("  " + texts.next_step);
  for (const char* line : {"", "---", "Oxlan Darize \u2014 Run anything. Break nothing."}) lines.emplace_back(line);
  lines.emplace_back(kSourcePage);
  email.body_text = common::text::join(lines, "\n");

  // The paragraphs for fields that may be missing are gathered here and enter the page as one
  // entry. When all four are empty, that entry leaves a line holding only its indent.
  std::string optional;
  // `inner` goes in as markup, so callers escape the alert's values before they pass them.
  const auto paragraph = [](const char* margin, const std::string& inner) {
    return std::string("<p style=\"color:#333;margin:") + margin + "\">" + inner + "</p>";
  };
  if (!alert.command.empty()) {
    optional += paragraph("0 0 8px", "<strong>Bot command:</strong> <code>" + html_escape(alert.command) + "</code>");
  }
  if (!alert.policy_name.empty()) {
    optional += paragraph("0 0 8px", "<strong>Policy:</strong> " + html_escape(alert.policy_name));
  }
  if (!alert.rule_matched.empty()) {
    optional += paragraph("0 0 8px", "<strong>Rule:</strong> " + html_escape(alert.rule_matched));
  }
  if (!alert.mode.empty()) optional += paragraph("0 0 16px", "<strong>Mode:</strong> " + html_escape(alert.mode));

  const std::string page(kSourcePage);
  // Relies on kSourcePage holding "://". Without it, npos + 3 would wrap round to 2 and the link's
  // text would lose its first two characters.
  const std::string page_text = page.substr(page.find("://") + 3);
  const std::vector<std::pair<int, std::string>> html = {
      {4, "<div style=\"font-family:Arial,sans-serif;max-width:600px;margin:0 auto;padding:20px\">"},
      {6, "<div style=\"background:#1a1a2e;color:#fff;padding:16px 24px;border-radius:8px 8px 0 0\">"},
      {8, "<h2 style=\"margin:0;font-size:18px\">&#128737; Oxlan Darize Alert</h2>"},
      {6, "</div>"},
      {6,
       "<div style=\"background:#f8f9fa;padding:24px;border:1px solid #e0e0e0;border-top:none;border-radius:0 0 8px "
       "8px\">"},
      {8, "<div style=\"background:" + texts.colour +
              ";color:#fff;padding:12px 16px;border-radius:6px;margin-bottom:16px;font-weight:bold;font-size:16px\">"},
      {10, texts.banner},
      {8, "</div>"},
      {8, "<p style=\"color:#333;margin:0 0 8px\"><strong>Time:</strong> " + ts + "</p>"},
      {8,
       "<p style=\"color:#333;margin:0 0 16px\"><strong>What happened:</strong> " + html_escape(alert.reason) + "</p>"},
      {4, optional},
      {8, "<div style=\"background:#fff3e0;border-left:4px solid " + texts.colour +
              ";padding:12px 16px;margin:16px 0;border-radius:4px\">"},
      {10, "<strong>Next steps:</strong><br>" + texts.next_step},
      {8, "</div>"},
      {8, "<hr style=\"border:none;border-top:1px solid #e0e0e0;margin:16px 0\">"},
      {8, "<p style=\"color:#999;font-size:12px;margin:0\">"},
      {10, "Oxlan Darize &mdash; Run anything. Break nothing.<br>"},
      {10, "<a href=\"" + page + "\" style=\"color:#4fc3f7\">" + page_text + "</a>"},
      {8, "</p>"},
      {6, "</div>"},
      {4, "</div>"},
  };
  // Each pair is an indent and a line of markup. The break is written before the line, so the body
  // starts with an empty line.
  for (const auto& [indent, content] : html) {
    email.body_html += "\n" + std::string(static_cast<std::size_t>(indent), ' ') + content;
  }
  email.body_html += "\n    ";
  return email;
}

// Counts the text as it is written, in UTF-16 units, the measure Telegram uses. Tags and entities
// count in full, "&amp;" as 5 although one character is shown, so the count errs towards a shorter
// message. The red and orange circle markers count 2 each.
std::size_t telegram_length(std::string_view html) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < html.size();) units += utf16_units(common::text::next_code_point(html, pos));
  return units;
}

std::string html_escape_within(std::string_view text, std::size_t room) {
  std::string escaped = html_escape(text);
  if (telegram_length(escaped) <= room) return escaped;
  constexpr std::string_view kCutMark = "\u2026";
  if (room < telegram_length(kCutMark)) return {};
  const std::size_t kept_room = room - telegram_length(kCutMark);
  escaped.clear();
  std::size_t used = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t next = pos;
    common::text::next_code_point(text, next);
    const std::string piece = html_escape(text.substr(pos, next - pos));
    const std::size_t units = telegram_length(piece);
    if (used + units > kept_room) break;
    escaped += piece;
    used += units;
    pos = next;
  }
  return escaped + std::string(kCutMark);
}

std::string format_telegram_message(std::string_view action, std::string_view reason, std::string_view policy_name,
                                    std::string_view risk_level, std::string_view command, std::string_view timestamp) {
  TelegramFields shown{html_escape(command), html_escape(reason), html_escape(policy_name), html_escape(risk_level)};
  // Captures `shown` by reference, so each call builds the message from the fields as they have
  // been cut so far.
  const auto text = [&] {
    return telegram_text(action, shown, !policy_name.empty(), !risk_level.empty(), !command.empty(), timestamp);
  };
  std::string message = text();
  // Whatever the agent ran, the alert must arrive: what is beyond the limit is cut from the
  // command first, then from the other fields the alert is built from.
  const std::pair<std::string*, std::string_view> cut_order[] = {{&shown.command, command},
                                                                 {&shown.reason, reason},
                                                                 {&shown.policy_name, policy_name},
                                                                 {&shown.risk_level, risk_level}};
  // Each round measures the message anew and takes the whole excess from one field if it can. With
  // 300 units too many, a command of 1000 is cut to 700 and the next round stops. A command of 200
  // shrinks to its mark and frees 199, leaving 101 for the reason. The fixed lines, the action and
  // the time are not cut, so they must fit by themselves.
  for (const auto& [field, plain] : cut_order) {
    const std::size_t length = telegram_length(message);
    if (length <= kTelegramTextLimit) break;
    const std::size_t excess = length - kTelegramTextLimit;
    const std::size_t own = telegram_length(*field);
    // A field cut whole still shows its mark; the next field gives that room back.
    *field = html_escape_within(plain, own > excess ? own - excess : std::min<std::size_t>(own, 1));
    message = text();
  }
  return message;
}

// Takes the day and month names from its own tables because mail dates need the English ones,
// while strftime would follow the process's locale.
std::string mail_date_text(double epoch) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto seconds = static_cast<time_t>(std::floor(epoch));
  struct tm local {};
  localtime_r(&seconds, &local);
  const long offset_minutes = local.tm_gmtoff / 60;
  // Division and remainder both keep the sign in C++, so the digits are made from the absolute
  // value and the sign is written apart. An offset of -12600 seconds is -210 minutes and is shown
  // as -0330.
  const long shown_offset = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::array<char, 64> buffer{};
  const int written = std::snprintf(buffer.data(), buffer.size(), "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                                    kDays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                                    local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                                    offset_minutes < 0 ? '-' : '+', shown_offset / 60, shown_offset % 60);
  return std::string(buffer.data(), written > 0 ? static_cast<std::size_t>(written) : 0);
}

// Refuses bad addresses before anything is built, as they go into the headers unencoded. The
// caller passes an empty boundary to get a random one; a boundary of its own is used as it is and
// must not occur in either body, or a reader would end the part there.
common::Expected<MailMessage> build_mail_message(const AlertEmail& email, std::string_view sender,
                                                 std::string_view recipient, double sent_at, std::string boundary) {
  if (auto ok = check_address("The sender", sender); !ok) return ok.take_error();
  if (auto ok = check_address("The recipient", recipient); !ok) return ok.take_error();
  if (boundary.empty()) boundary = "===============" + common::random_hex(10) + "==";
  std::string data = "Content-Type: multipart/alternative; boundary=\"" + boundary +
                     "\"\r\n"
                     "MIME-Version: 1.0\r\n"
                     "Subject: " +
                     header_value(email.subject) + "\r\nFrom: " + std::string(sender) +
                     "\r\nTo: " + std::string(recipient) + "\r\nDate: " + mail_date_text(sent_at) +
                     "\r\nMessage-ID: <" + common::random_hex(16) + "@" + message_id_domain(sender) + ">\r\n\r\n";
  // The order matters: in multipart/alternative the later part is the preferred one, so the HTML
  // body follows the plain one, which serves readers that show no HTML.
  data += "--" + boundary + "\r\n" + mime_part("plain", email.body_text);
  data += "--" + boundary + "\r\n" + mime_part("html", email.body_html);
  // The two dashes after the boundary mark the end of the whole message; without them a reader
  // would expect another part.
  data += "--" + boundary + "--\r\n";
  return MailMessage{std::string(sender), std::string(recipient), std::move(data)};
}

}  // namespace oxlan::notifications
