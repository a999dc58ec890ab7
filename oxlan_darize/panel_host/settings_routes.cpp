#include "panel_host/settings_routes.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>

#include "common/crypto.hpp"
#include "common/lifetime.hpp"
#include "common/text.hpp"
#include "notifications/bot_api.hpp"
#include "notifications/manager.hpp"
#include "notifications/settings.hpp"
#include "notifications/telegram.hpp"
#include "panel_host/request_frame.hpp"

namespace oxlan::panel_host {

namespace {

using common::Json;
using notifications::NotificationConfig;
using notifications::TelegramConfig;

// No variables at all: loading with it gives what config.json alone holds.
class NoVariables : public common::Environment {
 public:
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
};

const NoVariables& no_variables() {
  static const NoVariables none;
  return none;
}

Reply saved() {
  Json body = Json::object();
  body["saved"] = true;
  return json_reply(std::move(body));
}

Reply outcome(bool success, std::string message) {
  Json body = Json::object();
  body["success"] = success;
  body["message"] = std::move(message);
  return json_reply(std::move(body));
}

Reply chat_answer(std::optional<std::string> chat_id, std::optional<std::string> error = std::nullopt,
                  std::optional<std::string> code = std::nullopt) {
  Json body = Json::object();
  body["chat_id"] = chat_id ? Json(*chat_id) : Json(nullptr);
  if (error) body["error"] = *error;
  if (code) body["code"] = *code;
  return json_reply(std::move(body));
}

const Json& member(const Json& object OXLAN_LIFETIMEBOUND, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto found = object.find(key);
  return found == object.end() ? none : *found;
}

void refuse(const std::string& message) {
  throw RequestFailure(RequestFailureKind::kValue, message);
}

// A settings body's member of the expected kind, or its default when absent.
std::string text_or(const Json& body, std::string_view key, std::string_view fallback) {
  const Json& value = member(body, key);
  if (value.is_null()) return std::string(fallback);
  if (!value.is_string()) refuse("'" + std::string(key) + "' must be a string");
  return value.get<std::string>();
}

int port_of(const Json& body) {
  const Json& value = member(body, "smtp_port");
  std::optional<double> number;
  if (value.is_null()) return notifications::kDefaultSmtpPort;
  if (value.is_number() && !value.is_boolean()) {
    number = std::trunc(value.get<double>());
  } else if (value.is_string()) {
    if (const std::optional<long long> parsed = notifications::parse_decimal(value.get<std::string>())) {
      number = static_cast<double>(*parsed);
    }
  }
  if (!number || !(*number >= 1 && *number <= 65535)) refuse("'smtp_port' must be a port number from 1 to 65535");
  return static_cast<int>(*number);
}

NotificationConfig email_record_of(const Json& body) {
  if (!body.is_object()) refuse("Request body must be a JSON object");
  NotificationConfig record;
  if (const Json& enabled = member(body, "enabled"); !enabled.is_null()) {
    if (!enabled.is_boolean()) refuse("'enabled' must be true or false");
    record.enabled = enabled.get<bool>();
  }
  record.recipient = text_or(body, "recipient", "");
  record.smtp_host = text_or(body, "smtp_host", notifications::kDefaultSmtpHost);
  record.smtp_port = port_of(body);
  record.smtp_user = text_or(body, "smtp_user", "");
  record.smtp_pass = text_or(body, "smtp_pass", "");
  return record;
}

std::string mask_token(const std::string& token) {
  if (token.size() <= 10) return {};
  return token.substr(0, 4) + "***" + token.substr(token.size() - 4);
}

// The stop of one route's outside calls: requested when the service stops, and when the
// route's budget has run out, whatever time-outs the calls themselves keep to (a server that
// trickles its answer keeps a transfer going past them).
class RouteBudget {
 public:
  RouteBudget(std::stop_token service, std::chrono::milliseconds budget)
      : on_service_stop_(std::move(service), [this] { stop_.request_stop(); }),
        timer_([this, budget](const std::stop_token& done) {
          std::mutex lock;
          std::unique_lock hold(lock);
          std::condition_variable_any wake;
          if (!wake.wait_for(hold, done, budget, [] { return false; }) && !done.stop_requested()) {
            stop_.request_stop();
          }
        }) {}
  RouteBudget(const RouteBudget&) = delete;
  RouteBudget& operator=(const RouteBudget&) = delete;

  std::stop_token token() const { return stop_.get_token(); }
  bool stopped() const { return stop_.stop_requested(); }

 private:
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> on_service_stop_;
  std::jthread timer_;
};

// Waits `seconds` on `clock` in steps of an eighth of a second (exact in binary, so a clock
// that moves only by these steps lands on the end), while `budget` holds and `deadline` has not
// come.
void pause(common::Clock& clock, double seconds, double deadline, const RouteBudget& budget) {
  const double until = std::min(clock.monotonic() + seconds, deadline);
  while (!budget.stopped()) {
    const double left = until - clock.monotonic();
    if (left <= 0) return;
    clock.sleep(std::min(left, 0.125));
  }
}

bool message_holds(const Json& message, const std::string& code) {
  const Json& text = member(message, "text");
  if (!text.is_string()) return false;
  bool holds = false;
  for (const std::string& word : common::text::split(text.get<std::string>())) {
    holds = common::constant_time_equal(word, code) || holds;
  }
  return holds;
}

}  // namespace

bool is_valid_chat_id(std::string_view chat_id) {
  return notifications::is_valid_chat_id(chat_id);
}

SettingsRoutes::SettingsRoutes(const common::Context& context, notifications::NotificationManager& alerts,
                               std::shared_ptr<notifications::BotApi> bot_api, std::chrono::seconds discover_budget)
    : context_(context), alerts_(alerts), bot_api_(std::move(bot_api)), discover_budget_(discover_budget) {}

Reply SettingsRoutes::email_settings() const {
  try {
    Json settings = NotificationConfig::load(context_.environment, context_.paths).to_dict();
    settings.erase("smtp_pass");
    return json_reply(std::move(settings));
  } catch (const std::exception&) {
    Json fallback = NotificationConfig{}.to_dict();
    fallback.erase("smtp_pass");
    return json_reply(std::move(fallback));
  }
}

Reply SettingsRoutes::save_email_settings(HttpExchange& exchange) {
  try {
    const std::lock_guard saving(settings_lock_);
    const NotificationConfig sent = email_record_of(read_json(exchange));
    const NotificationConfig current = NotificationConfig::load(context_.environment, context_.paths);
    NotificationConfig for_file = sent;
    NotificationConfig running = sent;
    if (sent.smtp_pass.empty()) {
      // The stored password goes only to the account it was given for.
      if (!current.smtp_pass.empty() && (sent.smtp_host != current.smtp_host || sent.smtp_user != current.smtp_user)) {
        return error_reply(400, "Changing the SMTP server or user needs the password again");
      }
      // The file keeps its own password; one from the environment stays out of it.
      for_file.smtp_pass = NotificationConfig::load(no_variables(), context_.paths).smtp_pass;
      running.smtp_pass = current.smtp_pass;
    }
    if (const common::Expected<void> written = for_file.save(context_.paths); !written) {
      return error_reply(500, "Could not save the settings: " + written.error());
    }
    alerts_.set_config(running);
    return saved();
  } catch (const RequestFailure&) {
    throw;  // a request that is wrong in itself is answered as such
  } catch (const std::exception& error) {
    return error_reply(500, error.what());
  }
}

void SettingsRoutes::test_email(HttpExchange& exchange) {
  mail_test_.press(exchange, outcome(false, "Another test e-mail is still being sent"), [this](std::stop_token stop) {
    try {
      const notifications::TestOutcome result = alerts_.send_test(std::move(stop));
      return outcome(result.success, result.message);
    } catch (const std::exception& error) {
      return outcome(false, error.what());
    }
  });
}

Reply SettingsRoutes::telegram_settings() const {
  Json body = Json::object();
  try {
    const TelegramConfig settings = TelegramConfig::load(context_.environment, context_.paths);
    body["chat_id"] = settings.chat_id;
    body["bot_token_masked"] = mask_token(settings.bot_token);
  } catch (const std::exception&) {
    body = Json::object();
    body["bot_token_masked"] = "";
    body["chat_id"] = "";
  }
  return json_reply(std::move(body));
}

Reply SettingsRoutes::save_telegram_settings(HttpExchange& exchange) {
  try {
    const std::lock_guard saving(settings_lock_);
    const Json body = read_json(exchange);
    const std::string token(common::text::strip(text_member(body, "bot_token")));
    const std::string chat(common::text::strip(text_member(body, "chat_id")));
    if (!token.empty() && !notifications::is_valid_bot_token(token)) {
      return error_reply(400, "Invalid bot token: it looks like 123456789:ABCdef... (from @BotFather)");
    }
    if (!chat.empty() && !is_valid_chat_id(chat)) {
      return error_reply(400, "Invalid chat ID: a number such as 123456789, or @channelname");
    }
    // An empty token keeps the one in use; the file keeps its own, never the environment's.
    const TelegramConfig for_file{
        token.empty() ? TelegramConfig::load(no_variables(), context_.paths).bot_token : token, chat};
    const TelegramConfig running{
        token.empty() ? TelegramConfig::load(context_.environment, context_.paths).bot_token : token, chat};
    if (const common::Expected<void> written = for_file.save(context_.paths); !written) {
      return error_reply(500, "Could not save the settings: " + written.error());
    }
    alerts_.telegram().set_config(running);
    return saved();
  } catch (const RequestFailure&) {
    throw;  // a request that is wrong in itself is answered as such
  } catch (const std::exception& error) {
    return error_reply(500, error.what());
  }
}

void SettingsRoutes::test_telegram(HttpExchange& exchange) {
  telegram_test_.press(exchange, outcome(false, "Another Telegram test message is still being sent"),
                       [this](std::stop_token stop) {
                         try {
                           const notifications::TestOutcome result = alerts_.telegram().send_test(std::move(stop));
                           return outcome(result.success, result.message);
                         } catch (const std::exception& error) {
                           return outcome(false, error.what());
                         }
                       });
}

Reply SettingsRoutes::discover_chat(HttpExchange& exchange) {
  try {
    // One press at a time; another that comes meanwhile is refused at once rather than hold a
    // worker while the first one waits for its message.
    std::unique_lock discovering(discovery_lock_, std::try_to_lock);
    if (!discovering.owns_lock()) {
      return chat_answer(std::nullopt, "Another chat discovery is still waiting for its message");
    }
    const double deadline = context_.clock.monotonic() + static_cast<double>(discover_budget_.count());
    const RouteBudget budget(exchange.stop_token(), discover_budget_);
    // A call's own time-out: `at_most`, and never past the press's deadline.
    const auto call_time = [&](double at_most) {
      const double left = std::min(at_most, std::trunc(deadline - context_.clock.monotonic()));
      return std::chrono::seconds(static_cast<long>(std::max(left, 1.0)));
    };
    const std::string token(common::text::strip(text_member(read_json(exchange), "bot_token")));
    if (token.empty()) return chat_answer(std::nullopt, "No bot token provided");
    if (!notifications::is_valid_bot_token(token)) {
      return chat_answer(std::nullopt, "Invalid bot token: it looks like 123456789:ABCdef... (from @BotFather)");
    }

    if (!discovery_ || discovery_->token != token) {
      // A new code. Only messages that come after it count: find where the bot's updates stand.
      Discovery fresh{token, "oxlan-" + common::random_hex(4), 0};
      Json payload = Json::object();
      payload["offset"] = -1;
      payload["timeout"] = 0;
      payload["allowed_updates"] = Json::array({"message"});
      const auto reply = bot_api_->call(token, "getUpdates", payload, call_time(5.0), budget.token());
      if (!reply && reply.error_code() == notifications::HttpStatus{401}) {
        return chat_answer(std::nullopt, "Invalid bot token — check your token from @BotFather");
      }
      if (reply && *reply) {
        for (const Json& update : member(**reply, "result")) {
          if (const std::optional<std::int64_t> id = notifications::update_id_of(update)) {
            fresh.offset = std::max(fresh.offset, *id + 1);
          }
        }
      }
      discovery_ = fresh;
      return chat_answer(std::nullopt, std::nullopt, discovery_->code);
    }

    // Each long poll ends a second before the call's own time-out, and that within the press's
    // budget; a poll answered at once (by a Bot API that does not hold it) is not asked again at
    // once.
    while (!budget.stopped() && deadline - context_.clock.monotonic() >= 1.0) {
      const std::chrono::seconds wait = call_time(10.0);
      Json payload = Json::object();
      payload["offset"] = discovery_->offset;
      payload["timeout"] = wait.count() - 1;
      payload["allowed_updates"] = Json::array({"message"});
      const double asked = context_.clock.monotonic();
      const auto reply = bot_api_->call(token, "getUpdates", payload, wait, budget.token());
      if (budget.stopped()) break;
      if (!reply && reply.error_code() == notifications::kBotApiRefused) break;
      if (!reply || !*reply) {
        pause(context_.clock, 2.0, deadline, budget);
        continue;
      }
      for (const Json& update : member(**reply, "result")) {
        // An update whose id cannot be stepped past is refused whole: no chat is taken from it.
        const std::optional<std::int64_t> id = notifications::update_id_of(update);
        if (!id) continue;
        discovery_->offset = std::max(discovery_->offset, *id + 1);
        const Json& message = member(update, "message");
        const std::optional<std::string> chat = notifications::chat_id_text(member(member(message, "chat"), "id"));
        if (chat && message_holds(message, discovery_->code)) {
          discovery_.reset();
          return chat_answer(chat);
        }
      }
      if (context_.clock.monotonic() - asked < 1.0) pause(context_.clock, 1.0, deadline, budget);
    }
    return chat_answer(std::nullopt, std::nullopt, discovery_->code);
  } catch (const std::exception& error) {
    return chat_answer(std::nullopt, std::string(error.what()));
  }
}

}  // namespace oxlan::panel_host
