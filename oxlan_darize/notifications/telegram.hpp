#pragma once
// The Telegram alert channel: alerts as HTML messages to one chat, approval buttons on a
// supervised freeze alert with a table of the decisions waited for, a test message, the
// callback long-poll that turns button presses into decisions, and the discovery of a new
// bot's chat.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "notifications/background.hpp"
#include "notifications/bot_api.hpp"
#include "notifications/settings.hpp"

namespace oxlan::notifications {

// One Telegram alert.
struct TelegramAlert {
  std::string action;
  std::string reason;
  std::string policy_name;
  std::string risk_level;
  std::string command;
  bool supervised = false;
  std::optional<std::string> action_id;  // none or empty: a new one for a keyboard
};

// The answer of a test send, for a person to read.
struct TestOutcome {
  bool success = false;
  std::string message;
};

// Telegram's ids as the whole numbers they are. The Bot API sends them as JSON integers (or,
// from a client that quotes them, their decimal text); anything else, or a number outside a
// signed 64-bit range, is refused rather than wrapped or rounded.
std::optional<std::int64_t> telegram_integer(const Json& value);
// An update's "update_id" when the next poll can be asked past it: 0 to 2^63 - 2.
std::optional<std::int64_t> update_id_of(const Json& update);
// A chat id as the text that is saved and sent: a non-zero whole number in decimal.
std::optional<std::string> chat_id_text(const Json& value);
// Whether `text` can stand as a chat id in the settings: a non-zero whole number within a
// signed 64-bit range in plain decimal ("-100123"), or "@" and a channel's user name (letters,
// digits, underscores; at most 32).
bool is_valid_chat_id(std::string_view text);

// Successive getUpdates requests of one poll are at least this far apart: a reply that comes at
// once (as a server that has something, or a hostile one, gives it) is not asked again at once.
inline constexpr double kLeastPollSpacingSeconds = 1.0;

// A decision word and the action id of a button's callback data ("allow_once_ab12..."), or
// nullopt when the data starts with no known prefix.
std::optional<std::pair<std::string, std::string>> parse_callback_data(std::string_view data);

class TelegramNotifier {
 public:
  using DecisionHandler = std::function<void(const std::string& action_id, const std::string& decision)>;

  // `api` and `clock` carry every request and time stamp; the clock outlives the notifier.
  TelegramNotifier(TelegramConfig config, std::shared_ptr<BotApi> api, const common::Clock& clock);
  // Stops the callback poll and waits for the sends still running.
  ~TelegramNotifier();
  TelegramNotifier(const TelegramNotifier&) = delete;
  TelegramNotifier& operator=(const TelegramNotifier&) = delete;

  TelegramConfig config() const;
  // Replaces the settings whole; counters, pending decisions and the poll stay.
  void set_config(TelegramConfig config);
  bool is_configured() const { return config().is_configured(); }
  // "Not configured", "Token set, chat ID missing" or "Active".
  std::string status_text() const;

  // sendMessage to the configured chat in HTML; nullopt when not configured (nothing sent). A
  // stop request ends the call under way, as a network failure.
  common::Expected<std::optional<Json>> send_message(const std::string& text,
                                                     const std::optional<Json>& reply_markup = {},
                                                     std::stop_token stop = {});
  // Sends one alert on the caller's thread. Answers the action id of a supervised alert (whose
  // decision is then waited for), else nullopt; failures are counted and logged.
  std::optional<std::string> send_alert(const TelegramAlert& alert);
  // The same, answering the failure (still counted and logged) instead of dropping it.
  common::Expected<std::optional<std::string>> deliver_alert(const TelegramAlert& alert);
  // The same on a thread of its own ("oxlan-telegram"); returns at once. `done`, when given,
  // learns on that thread whether the alert was delivered.
  void send_alert_bg(TelegramAlert alert, std::function<void(const common::Expected<void>&)> done = {});
  // The test message on the caller's thread, answered for a person to read; a stop request ends
  // it as a failure to send.
  TestOutcome send_test(std::stop_token stop = {});
  // editMessageText in the configured chat; nothing when not configured.
  common::Expected<void> edit_message(std::int64_t message_id, const std::string& text);

  // "configured", "bot_token_set", "chat_id", "polling", "send_count", "fail_count",
  // "pending_actions".
  Json get_stats() const;

  // One pressed button (a "callback_query" object). Honoured only when it comes from the
  // configured chat for a decision that is waited for; any other press is answered "not
  // authorised" and changes nothing. Fails for an object of the wrong shape.
  common::Expected<void> handle_callback(const Json& callback);
  // The decision of `action_id` once its button is pressed, nullopt when none is waited for or
  // none came within `timeout`; the entry is removed either way.
  std::optional<std::string> wait_for_decision(const std::string& action_id,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(300));

  // Long-polls for button presses on a thread of its own ("oxlan-tg-poll"); nothing when
  // already polling or not configured.
  void start_polling(DecisionHandler handler = {});
  // Ends the poll (a waiting request is cut short) and waits for its thread.
  void stop_polling();
  // One round of the poll: fetch the presses after the last one seen and handle each.
  common::Expected<void> poll_once(std::stop_token stop = {});

  // Waits for the alert sends still running; true when none is left.
  bool wait_for_sends(std::chrono::milliseconds limit) { return sends_.wait_idle(limit); }
  std::size_t sends_in_flight() const { return sends_.in_flight(); }

 private:
  struct PendingDecision {
    bool answered = false;
    std::optional<std::string> decision;
    std::optional<std::int64_t> message_id;
  };

  void poll_loop(std::stop_token stop);

  std::shared_ptr<BotApi> api_;
  const common::Clock& clock_;
  mutable std::mutex config_mutex_;
  std::shared_ptr<const TelegramConfig> config_;

  std::atomic<std::uint64_t> send_count_{0};
  std::atomic<std::uint64_t> fail_count_{0};

  mutable std::mutex pending_lock_;
  std::condition_variable decided_;
  std::map<std::string, PendingDecision> pending_actions_;

  std::mutex poll_mutex_;
  std::atomic<bool> polling_{false};
  DecisionHandler decision_handler_;  // guarded by poll_mutex_
  std::int64_t last_update_id_ = 0;   // the poll thread's own
  std::jthread poll_thread_;

  BackgroundSends sends_;
};

// The messages a bot holds, fetched once (no offset); empty on any failure.
std::vector<Json> get_updates_once(BotApi& api, std::string_view token, int timeout = 5);

// Waits up to `timeout` seconds (monotonic clock) for a message to the bot and answers the id of
// its chat as text. Messages queued before the call are skipped first. With `code`, only a
// message holding that code counts (from any chat, groups included); without one, only a
// private chat counts. A stop request ends the wait (and a request under way) at once. Never
// fails: nullopt at the deadline or when stopped.
std::optional<std::string> discover_chat_id(BotApi& api, common::Clock& clock, std::string_view token, int timeout = 30,
                                            std::optional<std::string> code = std::nullopt, std::stop_token stop = {});

}  // namespace oxlan::notifications
