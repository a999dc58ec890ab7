#pragma once
// `oxlan setup telegram`: the dialogue that links a Telegram bot to the user's alerts. It asks
// for the bot's token, checks it with the Bot API, learns the user's chat from a message that
// carries a one-time code, saves both in the "telegram" section of config.json and sends a
// test message. All Telegram work is the notifications library's; this owns the dialogue.

#include <functional>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "common/context.hpp"
#include "darize_cli/line_input.hpp"
#include "notifications/bot_api.hpp"

namespace oxlan::darize {

// How long the wizard waits for the user's message, in seconds.
inline constexpr int kChatDiscoverySeconds = 60;

// What the dialogue works with; the program hands in the real ones.
struct TelegramSetupSeams {
  LineInput& input;
  std::ostream& out;
  std::shared_ptr<notifications::BotApi> api;
  common::Clock& clock;
  common::UserPaths paths;
  const common::Palette& colours;
  // Requested on Ctrl+C: the wizard ends its wait and leaves as cancelled.
  std::stop_token stop;
  // The code the user sends to the bot; none: a new random one.
  std::function<std::string()> make_code;
};

// The whole dialogue. Status 0 when it ran to an outcome (set up, or refused, timed out, not
// saved: each is printed); 1 when the user left it at the prompt or during a wait ("Setup
// cancelled."), with nothing saved unless the save had already been made.
int run_setup_telegram(TelegramSetupSeams& seams);

// A one-time code: eight characters that are easy to read and type.
std::string new_link_code();

}  // namespace oxlan::darize
