/*
 * Turns the two alert records into JSON and back, and merges what the environment says with what
 * the config file holds. Each load fills a record from the variables and returns at once if that
 * is already complete; otherwise read_section fetches one section, from_dict checks it, and only
 * values the environment left open are taken from it. Saving goes the other way, through to_dict
 * and save_section. Errors travel as values: from_dict and save hand them to the caller, while
 * load logs them and falls back to the environment's values alone.
 */
#include "notifications/settings.hpp"

#include <cmath>
#include <limits>

#include "common/files.hpp"
#include "common/text.hpp"

namespace oxlan::notifications {

const common::Logger& logger() {
  // Looked up on the first call only; later calls reuse the same reference.
  static const common::Logger& log = common::Logger::get("oxlan.notifications");
  return log;
}

namespace {

// A variable's value, an unset one as the empty text.
std::string env_value(const common::Environment& environment, std::string_view name) {
  // Unset and set-to-nothing become the same, so the load methods treat an empty variable as one
  // that leaves the value to the file.
  return environment.get(name).value_or("");
}

// JSON truth as Python reads it: false, null, zero and empty texts, lists and objects are false.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// A missing key and an explicit null both give the fallback, but an empty text is kept as it is:
// "smtp_host": "" yields an empty host, not the default one.
common::Expected<std::string> text_field(const Json& data, const char* key, const std::string& fallback) {
  const auto found = data.find(key);
  if (found == data.end() || found->is_null()) return fallback;
  if (!found->is_string()) return common::Error{std::string("'") + key + "' must be text"};
  return found->get<std::string>();
}

// Unlike text_field, only a missing key gives the default here: a null matches none of the kinds
// below, leaves number unset and ends as an error.
common::Expected<int> port_field(const Json& data) {
  const auto found = data.find("smtp_port");
  if (found == data.end()) return kDefaultSmtpPort;
  const Json& value = *found;
  std::optional<long long> number;
  if (value.is_number_integer()) {
    number = value.get<long long>();
  } else if (value.is_number_unsigned()) {
    if (value.get<unsigned long long>() <= static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
      number = static_cast<long long>(value.get<unsigned long long>());
    }
  } else if (value.is_number_float()) {
    // Cut toward zero before the range test, so 587.9 gives 587. The test comes before the cast
    // because converting a double that long long cannot hold is undefined.
    const double whole = std::trunc(value.get<double>());
    if (std::isfinite(whole) && std::fabs(whole) <= std::numeric_limits<int>::max())
      number = static_cast<long long>(whole);
  } else if (value.is_string()) {
    number = parse_decimal(value.get_ref<const std::string&>());
  }
  // Catches both a value that gave no number and one too large for int, such as the text
  // "2147483648", which parse_decimal accepts. Whether the number is a usable port is not decided
  // here.
  if (!number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max()) {
    return common::Error{"'smtp_port' is not a whole number: " + common::dumps(value)};
  }
  return static_cast<int>(*number);
}

// The named section of config.json: nullopt when there is no file or no usable section; an
// error for a file or section that cannot be read.
common::Expected<std::optional<Json>> read_section(const common::UserPaths& paths, const char* key) {
  const common::JsonObjectFile file = common::read_own_json_object_file(paths.oxlan_home(), paths.config());
  switch (file.state) {
    case common::JsonLoad::kMissing:
      return std::optional<Json>{};
    case common::JsonLoad::kCorrupt:
    case common::JsonLoad::kUnreadable:
      return common::Error{file.error};
    case common::JsonLoad::kLoaded:
      break;
  }
  const auto found = file.object.find(key);
  // Any false value counts as no section, so "notifications": [] or 0 is passed over silently,
  // whereas [1] or a non-empty text goes on to the error below.
  if (found == file.object.end() || !truthy(*found)) return std::optional<Json>{};
  if (!found->is_object()) return common::Error{std::string("the section \"") + key + "\" is not an object"};
  return std::optional<Json>{*found};
}

common::Expected<void> save_section(const common::UserPaths& paths, const char* key, const Json& value) {
  // Locked, read and replaced through the handle of the folder that was checked.
  const common::Expected<common::HeldFolder> folder = common::HeldFolder::open_private(paths.oxlan_home());
  if (!folder) return folder.take_error();
  return folder->update_json_object(paths.config().filename().string(),
                                    [&](Json& object) {
                                      // The section is replaced whole, not merged: keys inside it
                                      // that to_dict does not write are gone after a save.
                                      object[key] = value;
                                      return true;
                                    },
                                    {});
}

}  // namespace

// Builds the size of the number first and applies the sign last, so the size itself must fit long
// long: "-9223372036854775807" parses, one further down gives nullopt.
std::optional<long long> parse_decimal(std::string_view text) {
  const std::string_view trimmed = common::text::strip(text);
  std::size_t at = 0;
  bool negative = false;
  if (at < trimmed.size() && (trimmed[at] == '+' || trimmed[at] == '-')) negative = trimmed[at++] == '-';
  // Reached by an empty or blank text and by a lone sign; without this they would come out as 0.
  if (at == trimmed.size()) return std::nullopt;
  long long value = 0;
  for (; at < trimmed.size(); ++at) {
    const char c = trimmed[at];
    if (c < '0' || c > '9') return std::nullopt;
    // Tests value * 10 + digit against the maximum without computing it, since signed overflow is
    // undefined. With value 922337203685477580, the digit 7 gives a limit of 922337203685477580
    // and passes; the digit 8 gives 922337203685477579 and is refused.
    if (value > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

bool is_valid_bot_token(std::string_view token) {
  const std::size_t colon = token.find(':');
  // Both sides of the first colon must be non-empty. A second colon is refused by the later loop,
  // whose character set does not include it.
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == token.size()) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
  }
  for (std::size_t i = colon + 1; i < token.size(); ++i) {
    const char c = token[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Json NotificationConfig::to_dict() const {
  Json out = Json::object();
  out["enabled"] = enabled;
  out["recipient"] = recipient;
  out["smtp_host"] = smtp_host;
  out["smtp_port"] = smtp_port;
  out["smtp_user"] = smtp_user;
  out["smtp_pass"] = smtp_pass;
  return out;
}

// Stops at the first bad field and returns its error, so a caller never receives a half-filled
// record.
common::Expected<NotificationConfig> NotificationConfig::from_dict(const Json& data) {
  if (!data.is_object()) return common::Error{"the e-mail settings are not an object"};
  NotificationConfig config;
  // No kind of value is refused here: truthiness decides, so the text "false" switches alerts on
  // because it is not empty.
  if (const auto found = data.find("enabled"); found != data.end()) config.enabled = truthy(*found);
  auto recipient = text_field(data, "recipient", "");
  if (!recipient) return recipient.take_error();
  auto host = text_field(data, "smtp_host", std::string(kDefaultSmtpHost));
  if (!host) return host.take_error();
  auto port = port_field(data);
  if (!port) return port.take_error();
  auto user = text_field(data, "smtp_user", "");
  if (!user) return user.take_error();
  auto pass = text_field(data, "smtp_pass", "");
  if (!pass) return pass.take_error();
  config.recipient = std::move(*recipient);
  config.smtp_host = std::move(*host);
  config.smtp_port = *port;
  config.smtp_user = std::move(*user);
  config.smtp_pass = std::move(*pass);
  return config;
}

// The raw variables stay at hand after the record is filled, because the merge at the end must
// tell a value that was set from a default.
NotificationConfig NotificationConfig::load(const common::Environment& environment, const common::UserPaths& paths) {
  NotificationConfig config;
  const std::string email = env_value(environment, "OXLAN_NOTIFY_EMAIL");
  const std::string host = env_value(environment, "OXLAN_SMTP_HOST");
  const std::string port = env_value(environment, "OXLAN_SMTP_PORT");
  const std::string user = env_value(environment, "OXLAN_SMTP_USER");
  const std::string pass = env_value(environment, "OXLAN_SMTP_PASS");
  if (!email.empty()) {
    config.recipient = email;
    // Naming a recipient in the environment is what switches alerts on; no variable does so
    // separately.
    config.enabled = true;
  }
  if (!host.empty()) config.smtp_host = host;
  if (!port.empty()) {
    // A port that is no number keeps the default, and the file's port is not used either.
    const std::optional<long long> number = parse_decimal(port);
    // Only the int range is checked: 70000 is stored here and refused later by
    // SmtpMailSender::send.
    if (number && *number >= std::numeric_limits<int>::min() && *number <= std::numeric_limits<int>::max()) {
      config.smtp_port = static_cast<int>(*number);
    }
  }
  if (!user.empty()) config.smtp_user = user;
  if (!pass.empty()) config.smtp_pass = pass;
  // True only when recipient, user and password all came from variables. Host and port then keep
  // their defaults if unset, even when the file names others.
  if (config.is_configured()) return config;

  const common::Expected<std::optional<Json>> section = read_section(paths, "notifications");
  // Starts as a valid default record, so a false stored below can only mean that from_dict failed.
  common::Expected<NotificationConfig> stored = NotificationConfig{};
  if (section && *section) stored = from_dict(**section);
  if (!section || !stored) {
    OXLAN_LOG(logger(), kDebug,
              "Could not load notification config from file: " + (section ? stored.error() : section.error()));
    return config;
  }
  if (!*section) return config;
  if (config.recipient.empty()) config.recipient = stored->recipient;
  // Host and port are judged by the variable, not the field: the fields already hold defaults, so
  // they would never look unset.
  if (host.empty()) config.smtp_host = stored->smtp_host;
  if (port.empty()) config.smtp_port = stored->smtp_port;
  if (config.smtp_user.empty()) config.smtp_user = stored->smtp_user;
  if (config.smtp_pass.empty()) config.smtp_pass = stored->smtp_pass;
  // With a recipient from the environment, alerts stay on even if the file says "enabled": false.
  if (email.empty()) config.enabled = stored->enabled;
  return config;
}

common::Expected<void> NotificationConfig::save(const common::UserPaths& paths) const {
  const common::Expected<void> saved = save_section(paths, "notifications", to_dict());
  if (saved) {
    OXLAN_LOG(logger(), kInfo, "Notification config saved to " + paths.config().string());
  } else {
    OXLAN_LOG(logger(), kWarning, "Failed to save notification config: " + saved.error());
  }
  return saved;
}

Json TelegramConfig::to_dict() const {
  Json out = Json::object();
  out["bot_token"] = bot_token;
  out["chat_id"] = chat_id;
  return out;
}

// The token's form is not looked at here; is_valid_bot_token is a separate check.
common::Expected<TelegramConfig> TelegramConfig::from_dict(const Json& data) {
  if (!data.is_object()) return common::Error{"the Telegram settings are not an object"};
  TelegramConfig config;
  auto token = text_field(data, "bot_token", "");
  if (!token) return token.take_error();
  config.bot_token = std::move(*token);
  // A null chat counts as missing. Text is taken as it stands and a whole number is turned into
  // text, so the record holds one form and to_dict writes text.
  if (const auto found = data.find("chat_id"); found != data.end() && !found->is_null()) {
    if (found->is_string()) {
      config.chat_id = found->get<std::string>();
    } else if (const std::optional<std::string> digits = common::integer_text(*found)) {
      config.chat_id = *digits;
    } else {
      return common::Error{"'chat_id' must be text or a whole number"};
    }
  }
  return config;
}

TelegramConfig TelegramConfig::load(const common::Environment& environment, const common::UserPaths& paths) {
  TelegramConfig config;
  const std::string token = env_value(environment, "OXLAN_TELEGRAM_TOKEN");
  const std::string chat = env_value(environment, "OXLAN_TELEGRAM_CHAT");
  if (!token.empty()) config.bot_token = token;
  if (!chat.empty()) config.chat_id = chat;
  if (config.is_configured()) return config;

  const common::Expected<std::optional<Json>> section = read_section(paths, "telegram");
  common::Expected<TelegramConfig> stored = TelegramConfig{};
  if (section && *section) stored = from_dict(**section);
  if (!section || !stored) {
    OXLAN_LOG(logger(), kDebug,
              "Could not load Telegram config from file: " + (section ? stored.error() : section.error()));
    return config;
  }
  // Each half is filled separately, so a token from the environment can be paired with a chat from
  // the file.
  if (config.bot_token.empty()) config.bot_token = stored->bot_token;
  if (config.chat_id.empty()) config.chat_id = stored->chat_id;
  return config;
}

common::Expected<void> TelegramConfig::save(const common::UserPaths& paths) const {
  const common::Expected<void> saved = save_section(paths, "telegram", to_dict());
  if (saved) {
    OXLAN_LOG(logger(), kInfo, "Telegram config saved to " + paths.config().string());
  } else {
    OXLAN_LOG(logger(), kWarning, "Failed to save Telegram config: " + saved.error());
  }
  return saved;
}

}  // namespace oxlan::notifications
