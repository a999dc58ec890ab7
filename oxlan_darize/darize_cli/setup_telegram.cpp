#include "darize_cli/setup_telegram.hpp"

#include <exception>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "darize_cli/handlers.hpp"
#include "notifications/manager.hpp"
#include "notifications/settings.hpp"
#include "notifications/telegram.hpp"
#include "proc_control/interrupt_watch.hpp"

namespace oxlan::darize {

namespace {

using notifications::Json;

constexpr std::string_view kTelegramRule = "============================================================";
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::size_t kCodeLength = 8;

// Every request of the wizard ends at once on Ctrl+C, whoever makes it (the test message is
// sent by the notifier, which knows nothing of the wizard's stop request).
class StopBoundBotApi : public notifications::BotApi {
 public:
  StopBoundBotApi(std::shared_ptr<notifications::BotApi> inner, std::stop_token stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  common::Expected<std::optional<Json>> call(std::string_view token, std::string_view method, const Json& payload,
                                             std::chrono::seconds timeout, std::stop_token) override {
    if (stop_.stop_requested()) return common::Error{"cancelled", notifications::kBotApiNetworkError};
    return inner_->call(token, method, payload, timeout, stop_);
  }

 private:
  std::shared_ptr<notifications::BotApi> inner_;
  std::stop_token stop_;
};

// Text from the outside (the bot's name, an error) as it may be shown: no control characters,
// and never the token.
std::string shown(std::string_view text, std::string_view token) {
  return common::text::escape_control(notifications::redact_token(std::string(text), token));
}

// The bot's name from the "getMe" reply: "result" (an empty object when absent), in it
// "username" ("your bot" when absent). A reply of another shape is a failure.
common::Expected<std::string> bot_name_of(const std::optional<Json>& reply) {
  if (!reply || !reply->is_object()) return common::Error{"the reply is not a JSON object"};
  const auto result = reply->find("result");
  if (result == reply->end()) return std::string("your bot");
  if (!result->is_object()) return common::Error{"the reply's result is not a JSON object"};
  const auto name = result->find("username");
  if (name == result->end()) return std::string("your bot");
  if (!name->is_string()) return common::Error{"the bot's user name is not text"};
  return name->get<std::string>();
}

}  // namespace

std::string new_link_code() {
  std::string code;
  for (std::size_t i = 0; i < kCodeLength; ++i) code += kCodeAlphabet[common::random_below(kCodeAlphabet.size())];
  return code;
}

int run_setup_telegram(TelegramSetupSeams& seams) {
  const common::Palette& c = seams.colours;
  std::ostream& out = seams.out;
  const auto cancelled = [&out] {
    out << "\nSetup cancelled." << std::endl;
    return 1;
  };
  const auto api = std::make_shared<StopBoundBotApi>(seams.api, seams.stop);

  out << "\n" << c.bold << kTelegramRule << c.reset << "\n";
  out << c.bold << "  OXLAN DARIZE \u2014 TELEGRAM SETUP" << c.reset << "\n";
  out << kTelegramRule << "\n\n";

  out << "  " << c.bold << "Step 1:" << c.reset << " Create a Telegram bot\n\n";
  out << "  1. Open Telegram and search for " << c.cyan << "@BotFather" << c.reset << "\n";
  out << "  2. Send " << c.cyan << "/newbot" << c.reset << " and follow the prompts\n";
  out << "  3. Copy the bot token BotFather gives you\n\n";

  // The token is a password: a terminal does not show it, and it is never printed back.
  const std::optional<std::string> typed =
      seams.input.read_line(out, "  Paste your bot token here: ", true, seams.stop);
  // What was typed is not echoed, so the prompt's line is ended here.
  out << "\n";
  if (!typed || seams.stop.stop_requested()) return cancelled();
  const std::string token(common::text::strip(*typed));
  if (token.empty()) {
    out << "\n  " << c.red << "No token entered. Setup cancelled." << c.reset << "\n\n";
    return 0;
  }

  out << "\n  Validating token... " << std::flush;
  const common::Expected<std::optional<Json>> reply =
      api->call(token, "getMe", Json::object(), notifications::kBotApiTimeout, seams.stop);
  if (seams.stop.stop_requested()) return cancelled();
  common::Expected<std::string> name = reply ? bot_name_of(*reply) : common::Expected<std::string>(reply.take_error());
  if (!name) {
    out << c.red << "FAILED" << c.reset << "\n";
    out << "\n  " << c.red << "Invalid token. Check it and try again." << c.reset << "\n";
    out << "  Error: " << shown(name.error(), token) << "\n\n";
    return 0;
  }
  const std::string bot = shown(*name, token);
  out << c.green << "OK!" << c.reset << " Connected to @" << bot << "\n";

  // Only a message carrying this code links a chat, so a stranger who finds the bot first
  // cannot take the alerts.
  const std::string code = seams.make_code ? seams.make_code() : new_link_code();
  out << "\n  " << c.bold << "Step 2:" << c.reset << " Link your Telegram account\n\n";
  out << "  1. Open Telegram and search for " << c.cyan << "@" << bot << c.reset << "\n";
  out << "  2. Start a chat and send this one-time code: " << c.bold << code << c.reset << "\n";
  out << "\n  Waiting for your message... " << std::flush;
  const std::optional<std::string> chat =
      notifications::discover_chat_id(*api, seams.clock, token, kChatDiscoverySeconds, code, seams.stop);
  if (seams.stop.stop_requested()) return cancelled();
  if (!chat || chat->empty()) {
    out << c.red << "TIMEOUT" << c.reset << "\n";
    out << "\n  " << c.red << "No message received within 60 seconds." << c.reset << "\n";
    out << "  Make sure you messaged @" << bot << " on Telegram.\n\n";
    return 0;
  }
  // Only a whole number Telegram could have sent, never one out of range, is saved.
  if (!notifications::is_valid_chat_id(*chat) || chat->starts_with('@')) {
    out << c.red << "FAILED" << c.reset << "\n";
    out << "\n  " << c.red << "The chat ID is not a whole number: " << shown(*chat, token) << c.reset << "\n\n";
    return 0;
  }
  out << c.green << "Found!" << c.reset << " Chat ID: " << *chat << "\n";

  const notifications::TelegramConfig record{token, *chat};
  const common::Expected<void> saved = record.save(seams.paths);
  if (saved) {
    out << "\n  " << c.green << "Config saved" << c.reset << " to ~/.oxlan/config.json\n";
  } else {
    out << "\n  " << c.red << "Config not saved: " << shown(saved.error(), token) << c.reset << "\n";
  }

  out << "\n  Sending test message... " << std::flush;
  notifications::TestOutcome outcome;
  try {
    notifications::TelegramNotifier notifier(record, api, seams.clock);
    outcome = notifier.send_test();
  } catch (const std::exception& error) {
    outcome = {false, error.what()};
  }
  if (seams.stop.stop_requested()) return cancelled();
  if (outcome.success) {
    out << c.green << "Sent!" << c.reset << "\n";
  } else {
    out << c.yellow << "Warning: " << shown(outcome.message, token) << c.reset << "\n";
  }

  // Alerts are on only once the settings are stored.
  if (saved) {
    out << "\n  " << c.green << c.bold << "Setup complete!" << c.reset << "\n";
    out << "  You'll get Telegram alerts when Oxlan freezes or kills a bot.\n";
  }
  out << "\n" << kTelegramRule << "\n\n" << std::flush;
  return 0;
}

int run_setup_telegram(const common::Context& context) {
  // Ctrl+C ends any wait of the wizard as a cancellation instead of killing the program.
  const proc_control::InterruptWatch interrupts;
  StandardInput input;
  TelegramSetupSeams seams{input,
                           std::cout,
                           notifications::real_delivery(context).bot_api,
                           context.clock,
                           context.paths,
                           common::palette(),
                           interrupts.token(),
                           {}};
  return run_setup_telegram(seams);
}

}  // namespace oxlan::darize
