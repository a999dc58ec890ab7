#pragma once
// The alert settings: the e-mail record (recipient and SMTP account) and the Telegram record
// (bot token and chat), read from the environment first and then from the sections
// "notifications" and "telegram" of the per-user config.json.

#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"

namespace oxlan::notifications {

using common::Json;

// The library's logger, "oxlan.notifications".
const common::Logger& logger();

inline constexpr std::string_view kDefaultSmtpHost = "smtp.gmail.com";
inline constexpr int kDefaultSmtpPort = 587;

// The e-mail alert settings.
struct NotificationConfig {
  bool enabled = false;
  std::string recipient;
  std::string smtp_host = std::string(kDefaultSmtpHost);
  int smtp_port = kDefaultSmtpPort;
  std::string smtp_user;  // also the sender address
  std::string smtp_pass;

  // Enabled, with a recipient, a login and a password (host and port are not looked at).
  bool is_configured() const { return enabled && !recipient.empty() && !smtp_user.empty() && !smtp_pass.empty(); }
  // "enabled", "recipient", "smtp_host", "smtp_port", "smtp_user", "smtp_pass".
  Json to_dict() const;
  // Missing keys take the defaults, unknown keys are ignored; "smtp_port" may be a number (a
  // fraction is cut) or a decimal text. Fails for a value that is not an object or a key of the
  // wrong kind.
  static common::Expected<NotificationConfig> from_dict(const Json& data);
  // OXLAN_NOTIFY_EMAIL, OXLAN_SMTP_HOST, OXLAN_SMTP_PORT, OXLAN_SMTP_USER, OXLAN_SMTP_PASS first;
  // the file's section fills what they leave, and is read only when they do not already make a
  // complete record. Never fails: a damaged file is logged at debug level.
  static NotificationConfig load(const common::Environment& environment, const common::UserPaths& paths);
  // Replaces the section "notifications" of config.json and keeps every other member.
  common::Expected<void> save(const common::UserPaths& paths) const;

  bool operator==(const NotificationConfig&) const = default;
};

// The Telegram bot settings.
struct TelegramConfig {
  std::string bot_token;
  std::string chat_id;

  bool is_configured() const { return !bot_token.empty() && !chat_id.empty(); }
  // "bot_token", "chat_id".
  Json to_dict() const;
  // "chat_id" may be text or a whole number.
  static common::Expected<TelegramConfig> from_dict(const Json& data);
  // OXLAN_TELEGRAM_TOKEN and OXLAN_TELEGRAM_CHAT first, then the section "telegram".
  static TelegramConfig load(const common::Environment& environment, const common::UserPaths& paths);
  common::Expected<void> save(const common::UserPaths& paths) const;

  bool operator==(const TelegramConfig&) const = default;
};

// Whether `token` has the form the Bot API issues ("123456:ABC-def_..."). A token of any other
// form is never put into a request.
bool is_valid_bot_token(std::string_view token);

// A decimal integer, optionally signed, blanks around it allowed (int() of a text).
std::optional<long long> parse_decimal(std::string_view text);

}  // namespace oxlan::notifications
