/*
 * Sends alerts to a Telegram chat, with decision buttons under supervised freezes, and brings the
 * presses back by long polling. deliver_alert records the action id in pending_actions_ once the
 * send succeeded; poll_loop fetches presses, and handle_callback accepts one only from the
 * configured chat and for a recorded id, then stores the decision, wakes wait_for_decision and
 * calls the handler. The config is an immutable object swapped whole under config_mutex_;
 * pending_lock_ guards the recorded decisions, poll_mutex_ the poll thread and its handler. The
 * free functions at the end need no notifier and find the chat to send to.
 */
#include "notifications/telegram.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "common/crypto.hpp"
#include "common/lifetime.hpp"
#include "common/text.hpp"
#include "notifications/alert_text.hpp"

namespace oxlan::notifications {

namespace {

// keyboard builds its buttons with these same prefixes; one changed in a single place would make
// parse_callback_data miss the press. None of them begins another, so their order does not matter.
constexpr std::string_view kPrefixes[] = {"allow_always_", "allow_once_", "block_"};

// The callback query id: Telegram's own text, kept as it came (a number in decimal).
std::optional<std::string> id_text(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  }
  // A zero id counts as missing, just as an empty string does.
  if (const std::optional<std::string> digits = common::integer_text(value); digits && *digits != "0") return digits;
  return std::nullopt;
}

// A signed 64-bit whole number in plain decimal: "-" and digits, no leading zero, no sign on 0.
std::optional<std::int64_t> decimal_integer(std::string_view text) {
  // The sign is set aside only for the checks of form; from_chars then parses the whole text, sign
  // included. "-0", "007" and a lone "-" fail here, while "12a" fails below because parsing stops
  // before the end, and a number beyond 64 bits because of the range error.
  std::string_view digits = text;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0') || (digits == "0" && text != "0")) {
    return std::nullopt;
  }
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// A missing key, an explicit null and a value that is not an object all give the same shared null,
// so look-ups can be chained without a check at each step. Otherwise the result refers into
// `object`, which must outlive it.
const Json& member(const Json& object OXLAN_LIFETIMEBOUND, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// "allow_once" -> "Allow Once".
std::string decision_words(const std::string& decision) {
  std::string out;
  bool start = true;
  for (const char c : decision) {
    if (c == '_') {
      out += ' ';
      start = true;
    } else {
      out += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      start = false;
    }
  }
  return out;
}

// The label goes into an HTML message without escaping, so these texts must stay free of markup
// characters. An unlisted decision is returned as it is.
std::string decision_label(const std::string& decision) {
  if (decision == "block") return "\u274c Blocked";
  if (decision == "allow_once") return "\u2705 Allowed Once";
  if (decision == "allow_always") return "\U0001f504 Allow Always \u2014 rule added to policy";
  return decision;
}

// One row of three buttons. The callback data ties a press to its alert: for the id "3f2a9c" the
// first button sends back "block_3f2a9c", which parse_callback_data splits again. The Bot API
// allows 64 bytes there, and the longest prefix takes 13, which leaves 51 for the id.
Json keyboard(const std::string& action_id) {
  Json row = Json::array();
  for (const auto& [text, prefix] : {std::pair{"\u274c Block", "block_"}, std::pair{"\u2705 Allow Once", "allow_once_"},
                                     std::pair{"\U0001f504 Allow Always", "allow_always_"}}) {
    Json button = Json::object();
    button["text"] = text;
    button["callback_data"] = prefix + action_id;
    row.push_back(std::move(button));
  }
  Json markup = Json::object();
  markup["inline_keyboard"] = Json::array({row});
  return markup;
}

// The "result" list of a getUpdates reply (empty when absent).
common::Expected<std::vector<Json>> updates_of(const std::optional<Json>& reply) {
  // No reply, no result and a null result all mean that there are no updates. Only a result of
  // another type is an error, which the callers treat like a failed request.
  if (!reply) return std::vector<Json>{};
  const Json& result = member(*reply, "result");
  if (result.is_null()) return std::vector<Json>{};
  if (!result.is_array()) return common::Error{"the getUpdates result is not a list"};
  return std::vector<Json>(result.begin(), result.end());
}

// For log lines: text from outside is shortened and its control characters are escaped, so it
// cannot break up the log.
std::string shown(std::string_view text) {
  return common::text::escape_control(common::text::head(text, 200));
}

}  // namespace

std::optional<std::int64_t> telegram_integer(const Json& value) {
  // Tested first because the JSON library also answers true to is_number_integer for unsigned
  // values, and one above the signed maximum would wrap to a negative number. Floating-point
  // values match none of the three cases and are refused.
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) return decimal_integer(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::int64_t> update_id_of(const Json& update) {
  const std::optional<std::int64_t> id = telegram_integer(member(update, "update_id"));
  // The largest value is refused along with the negative ones because callers ask for the next
  // update with id + 1, which would overflow.
  if (!id || *id < 0 || *id == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return id;
}

// Writes the number back in one canonical form, so an id that came as a number or as a string can
// be compared as text with the configured one. Zero is no chat.
std::optional<std::string> chat_id_text(const Json& value) {
  const std::optional<std::int64_t> id = telegram_integer(value);
  if (!id || *id == 0) return std::nullopt;
  return std::to_string(*id);
}

// Takes either "@" with 1 to 32 ASCII letters, digits or underscores, or a nonzero whole number,
// negative ones included: "@my_group" and "-100123" pass, "@", "0" and "+5" do not.
bool is_valid_chat_id(std::string_view text) {
  if (text.starts_with('@')) {
    const std::string_view name = text.substr(1);
    return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
  }
  const std::optional<std::int64_t> id = decimal_integer(text);
  return id && *id != 0;
}

// The decision is the prefix without its last underscore, and the rest is the action id:
// "allow_once_3f2a" gives "allow_once" and "3f2a". The id can come out empty, which
// handle_callback has to check.
std::optional<std::pair<std::string, std::string>> parse_callback_data(std::string_view data) {
  for (const std::string_view prefix : kPrefixes) {
    if (data.starts_with(prefix)) {
      return std::pair{std::string(prefix.substr(0, prefix.size() - 1)), std::string(data.substr(prefix.size()))};
    }
  }
  return std::nullopt;
}

TelegramNotifier::TelegramNotifier(TelegramConfig config, std::shared_ptr<BotApi> api, const common::Clock& clock)
    : api_(std::move(api)), clock_(clock), config_(std::make_shared<const TelegramConfig>(std::move(config))) {}

TelegramNotifier::~TelegramNotifier() {
  // The poll thread works on this object's members, so it must have ended before they are
  // destroyed.
  stop_polling();
}

// Returns a copy taken under the lock, so its token and chat id belong together even if set_config
// runs meanwhile.
TelegramConfig TelegramNotifier::config() const {
  std::lock_guard lock(config_mutex_);
  return *config_;
}

void TelegramNotifier::set_config(TelegramConfig config) {
  // Built before the lock is taken, which keeps the locked part down to the pointer swap. A
  // running poll loop uses the new token from its next request on, since poll_once reads the
  // config each time.
  auto replacement = std::make_shared<const TelegramConfig>(std::move(config));
  std::lock_guard lock(config_mutex_);
  config_ = std::move(replacement);
}

std::string TelegramNotifier::status_text() const {
  const TelegramConfig current = config();
  if (current.bot_token.empty()) return "Not configured";
  if (current.chat_id.empty()) return "Token set, chat ID missing";
  return "Active";
}

// Without a config this is a success that holds no reply, not an error, so a caller that must tell
// the two apart checks the config first. `text` is sent as HTML, so anything variable in it must
// already be escaped.
common::Expected<std::optional<Json>> TelegramNotifier::send_message(const std::string& text,
                                                                     const std::optional<Json>& reply_markup,
                                                                     std::stop_token stop) {
  const TelegramConfig current = config();
  if (!current.is_configured()) {
    OXLAN_LOG(logger(), kDebug, "Telegram send skipped: not configured");
    return std::optional<Json>{};
  }
  Json payload = Json::object();
  payload["chat_id"] = current.chat_id;
  payload["text"] = text;
  payload["parse_mode"] = "HTML";
  if (reply_markup && !reply_markup->empty()) payload["reply_markup"] = *reply_markup;
  return api_->call(current.bot_token, "sendMessage", payload, kBotApiTimeout, std::move(stop));
}

// Folds a failure into the same nullopt that an alert without a decision gives; deliver_alert
// keeps the two apart.
std::optional<std::string> TelegramNotifier::send_alert(const TelegramAlert& alert) {
  return deliver_alert(alert).value_or(std::nullopt);
}

common::Expected<std::optional<std::string>> TelegramNotifier::deliver_alert(const TelegramAlert& alert) {
  // send_message would report this case as a success, and the alert would be counted as sent.
  // Neither counter moves here.
  if (!is_configured()) return common::Error{"Telegram is not configured"};
  const std::string text = format_telegram_message(alert.action, alert.reason, alert.policy_name, alert.risk_level,
                                                   alert.command, local_time_text(clock_.now(), "%Y-%m-%d %H:%M:%S"));
  std::optional<std::string> action_id = alert.action_id;
  std::optional<Json> markup;
  const std::string upper = common::text::upper(alert.action);
  // Only supervised freezes get buttons. The caller's id is kept if there is one; otherwise the
  // first 12 hex digits of a random UUID serve, so "123e4567-e89b-..." becomes "123e4567e89b".
  if (alert.supervised && (upper == "FROZEN" || upper == "FREEZE")) {
    if (!action_id || action_id->empty()) {
      std::string uuid = common::uuid4();
      std::erase(uuid, '-');
      action_id = uuid.substr(0, 12);
    }
    markup = keyboard(*action_id);
  }
  const common::Expected<std::optional<Json>> reply = send_message(text, markup);
  if (!reply) {
    ++fail_count_;
    OXLAN_LOG(logger(), kWarning, "Telegram send failed: " + reply.error());
    return common::Error{reply.error()};
  }
  ++send_count_;
  // Recorded only after a successful send, and a press counts only for a recorded id. A supervised
  // alert that brings its own id is recorded even when its action gets no buttons. The reply can
  // still be empty here, because send_message reads the config again and it may have been cleared
  // since the check above.
  if (alert.supervised && action_id && !action_id->empty() && *reply && !(*reply)->empty()) {
    PendingDecision entry;
    const Json& result = member(**reply, "result");
    // A reply without a message id leaves the entry's default in place; the alert has gone out, so
    // this is no failure.
    if (const Json& id = member(result, "message_id"); id.is_number_integer())
      entry.message_id = id.get<std::int64_t>();
    std::lock_guard lock(pending_lock_);
    pending_actions_[*action_id] = entry;
  }
  return alert.supervised && action_id && !action_id->empty() ? action_id : std::nullopt;
}

// The job owns the alert and the callback but only points to this notifier, which must stay alive
// until the job has ended. `done` is called inside the job, after a success and after a failure
// alike.
void TelegramNotifier::send_alert_bg(TelegramAlert alert, std::function<void(const common::Expected<void>&)> done) {
  sends_.start("oxlan-telegram", [this, alert = std::move(alert), done = std::move(done)] {
    common::Expected<void> outcome;
    try {
      const common::Expected<std::optional<std::string>> sent = deliver_alert(alert);
      // No counting here: deliver_alert counts the failed sends it returns, so only an exception
      // adds to fail_count_ in this job.
      if (!sent) outcome = common::Error{sent.error()};
    } catch (const std::exception& error) {
      ++fail_count_;
      OXLAN_LOG(logger(), kWarning, std::string("Telegram background send failed: ") + error.what());
      outcome = common::Error{error.what()};
    }
    if (done) done(outcome);
  });
}

TestOutcome TelegramNotifier::send_test(std::stop_token stop) {
  const TelegramConfig current = config();
  if (!current.is_configured()) return {false, "Telegram not configured (missing bot token or chat ID)"};
  const common::Expected<std::optional<Json>> reply = send_message(
      "\u2705 <b>Oxlan Darize connected!</b>\n\nYou'll receive alerts here when Oxlan freezes or kills a bot.", {},
      std::move(stop));
  if (reply) {
    ++send_count_;
    return {true, "Test message sent to chat " + current.chat_id};
  }
  ++fail_count_;
  // An error that carries no HTTP status becomes 0, matches none of the cases below and ends in
  // the general message.
  const long code = reply.error_code().is<HttpStatus>() ? static_cast<long>(reply.error_code().as<HttpStatus>()) : 0;
  if (code == 401) return {false, "Invalid bot token \u2014 check your token from @BotFather"};
  if (code == 400) return {false, "Invalid chat ID \u2014 run 'oxlan setup telegram' to get your chat ID"};
  if (code >= 100) {
    return {false, "Telegram API error: " + std::to_string(code) + " " + http_reason(reply.take_error())};
  }
  return {false, "Failed to send: " + reply.error()};
}

// `text` replaces the whole message and is read as HTML. No reply_markup is sent, and Telegram
// then drops the inline keyboard, so an edited alert loses its buttons. Without a config nothing
// is sent and the result is a success.
common::Expected<void> TelegramNotifier::edit_message(std::int64_t message_id, const std::string& text) {
  const TelegramConfig current = config();
  if (!current.is_configured()) return {};
  Json payload = Json::object();
  payload["chat_id"] = current.chat_id;
  payload["message_id"] = message_id;
  payload["text"] = text;
  payload["parse_mode"] = "HTML";
  const common::Expected<std::optional<Json>> reply = api_->call(current.bot_token, "editMessageText", payload);
  if (!reply) return reply.take_error();
  return {};
}

Json TelegramNotifier::get_stats() const {
  const TelegramConfig current = config();
  Json stats = Json::object();
  stats["configured"] = current.is_configured();
  // Says only whether a token is set; the token itself stays out of the statistics.
  stats["bot_token_set"] = !current.bot_token.empty();
  stats["chat_id"] = current.chat_id;
  stats["polling"] = polling_.load();
  stats["send_count"] = send_count_.load();
  stats["fail_count"] = fail_count_.load();
  std::lock_guard lock(pending_lock_);
  stats["pending_actions"] = pending_actions_.size();
  return stats;
}

// An error is returned only for input of the wrong shape. Unknown callback data, a press that is
// not accepted and a failed answer or edit all end as a success. The difference matters to
// poll_once, which leaves its batch at an error.
common::Expected<void> TelegramNotifier::handle_callback(const Json& callback) {
  if (!callback.is_object()) return common::Error{"a callback query is not an object"};
  const Json& data_value = member(callback, "data");
  const Json& message = member(callback, "message");
  if (!data_value.is_null() && !data_value.is_string()) return common::Error{"callback data is not text"};
  if (!message.is_null() && !message.is_object()) return common::Error{"a callback's message is not an object"};
  const std::string data = data_value.is_string() ? data_value.get<std::string>() : "";
  const std::string query_id = id_text(member(callback, "id")).value_or("");

  const auto parsed = parse_callback_data(data);
  if (!parsed || parsed->second.empty()) {
    OXLAN_LOG(logger(), kDebug, "Unrecognized callback data: " + shown(data));
    return {};
  }
  const auto& [decision, action_id] = *parsed;
  const TelegramConfig current = config();
  const std::optional<std::string> chat = chat_id_text(member(member(message, "chat"), "id"));
  bool known = false;
  {
    // Held only for the look-up: the requests to Telegram below run without it, so a slow one does
    // not block wait_for_decision or the recording of new alerts.
    std::lock_guard lock(pending_lock_);
    known = pending_actions_.contains(action_id);
  }
  const auto answer = [&](const std::string& text) {
    Json payload = Json::object();
    payload["callback_query_id"] = query_id;
    payload["text"] = text;
    (void)api_->call(current.bot_token, "answerCallbackQuery", payload);  // an answer that fails changes nothing
  };
  // An id stops being known once wait_for_decision has taken its decision or timed out, so a late
  // press ends here as well. The user gets the same answer in each case.
  if (!chat || *chat != current.chat_id || !known) {
    OXLAN_LOG(logger(), kWarning, "Ignored a button press that is not from the alert chat or not awaited");
    answer("Not authorised");
    return {};
  }
  answer("Decision: " + decision_words(decision));
  {
    std::lock_guard lock(pending_lock_);
    // Looked up again because the waiter may have timed out and erased the entry while the answer
    // was being sent. The decision and its flag change under one lock, so a waiter sees both or
    // neither.
    if (const auto found = pending_actions_.find(action_id); found != pending_actions_.end()) {
      found->second.decision = decision;
      found->second.answered = true;
      decided_.notify_all();
    }
  }
  const Json& message_id = member(message, "message_id");
  // Without a usable message id only the edit is skipped; the decision stands and the handler
  // still runs.
  if (message_id.is_number_integer() && message_id.get<std::int64_t>() != 0) {
    const Json& shown_text = member(message, "text");
    // The received text is plain (Telegram strips the markup) and holds what the agent did; the
    // choice added to it must not take the message past the Bot API's limit.
    const std::string choice = "\n\n<b>You chose: " + decision_label(decision) + "</b>";
    const std::string text = html_escape_within(shown_text.is_string() ? shown_text.get<std::string>() : "",
                                                kTelegramTextLimit - telegram_length(choice)) +
                             choice;
    if (const common::Expected<void> edited = edit_message(message_id.get<std::int64_t>(), text); !edited) {
      OXLAN_LOG(logger(), kDebug, "Failed to edit message: " + edited.error());
    }
  }
  DecisionHandler handler;
  {
    // The handler is copied under the lock and called outside it, so a slow one does not keep
    // start_polling or stop_polling waiting for the mutex. A standard exception from it is logged
    // and does not end the polling.
    std::lock_guard lock(poll_mutex_);
    handler = decision_handler_;
  }
  if (handler) {
    try {
      handler(action_id, decision);
    } catch (const std::exception& error) {
      OXLAN_LOG(logger(), kWarning, std::string("Decision handler error: ") + error.what());
    }
  }
  return {};
}

std::optional<std::string> TelegramNotifier::wait_for_decision(const std::string& action_id,
                                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(pending_lock_);
  // The id must have been recorded by deliver_alert before this call; an unknown one returns at
  // once instead of waiting out the timeout.
  if (!pending_actions_.contains(action_id)) return std::nullopt;
  // The lock is released while waiting, which lets handle_callback store the answer. The wait also
  // ends when the entry is gone: with two waiters on one id, the first to wake takes the decision
  // and the other gets nullopt.
  decided_.wait_for(lock, timeout, [&] {
    const auto found = pending_actions_.find(action_id);
    return found == pending_actions_.end() || found->second.answered;
  });
  const auto found = pending_actions_.find(action_id);
  if (found == pending_actions_.end()) return std::nullopt;
  std::optional<std::string> decision = found->second.decision;
  // Erased after a timeout too, so unanswered alerts that were waited for do not pile up, and a
  // later press is turned away.
  pending_actions_.erase(found);
  return decision;
}

void TelegramNotifier::start_polling(DecisionHandler handler) {
  std::lock_guard lock(poll_mutex_);
  // A call while polling is on changes nothing, not even the handler; to replace that, call
  // stop_polling first.
  if (polling_ || !is_configured()) return;
  polling_ = true;
  decision_handler_ = std::move(handler);
  poll_thread_ = std::jthread([this](std::stop_token stop) {
    name_this_thread("oxlan-tg-poll");
    poll_loop(stop);
  });
  OXLAN_LOG(logger(), kInfo, "Telegram callback polling started");
}

void TelegramNotifier::stop_polling() {
  std::jthread thread;
  {
    std::lock_guard lock(poll_mutex_);
    polling_ = false;
    // Taken out under the lock but joined after its release: handle_callback, on that thread,
    // locks poll_mutex_ to copy the handler, so a join under the lock could wait forever. For a
    // similar reason the decision handler must not call this function from the poll thread, as a
    // thread cannot join itself.
    thread = std::move(poll_thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
  OXLAN_LOG(logger(), kInfo, "Telegram callback polling stopped");
}

common::Expected<void> TelegramNotifier::poll_once(std::stop_token stop) {
  Json payload = Json::object();
  // Asking from the last id + 1 confirms everything before it: after update 41 the offset is 42,
  // and 41 is not sent again. Telegram may hold the request for 30 seconds, so the HTTP limit of
  // 40 leaves ten to spare.
  payload["offset"] = last_update_id_ + 1;
  payload["timeout"] = 30;
  payload["allowed_updates"] = Json::array({"callback_query"});
  const common::Expected<std::optional<Json>> reply =
      api_->call(config().bot_token, "getUpdates", payload, std::chrono::seconds(40), stop);
  if (!reply) return reply.take_error();
  const common::Expected<std::vector<Json>> updates = updates_of(*reply);
  if (!updates) return updates.take_error();
  for (const Json& update : *updates) {
    // An update whose id cannot be stepped past is refused whole: it is not handled.
    const std::optional<std::int64_t> id = update_id_of(update);
    if (!id) {
      OXLAN_LOG(logger(), kDebug, "Ignored an update without a usable update_id");
      continue;
    }
    // Moved on before the callback is handled, so an update that fails is not fetched over and
    // over. Its error ends the batch, but the updates after it are still unconfirmed and come
    // again with the next poll.
    last_update_id_ = std::max(last_update_id_, *id);
    const Json& callback = member(update, "callback_query");
    if (!callback.is_null() && !callback.empty()) {
      if (common::Expected<void> handled = handle_callback(callback); !handled) return handled;
    }
  }
  return {};
}

void TelegramNotifier::poll_loop(std::stop_token stop) {
  std::mutex pause_mutex;
  std::condition_variable_any pause;
  // The condition is never true, so a pause ends only when its time is up or when a stop request
  // wakes it.
  const auto wait = [&](double seconds) {
    std::unique_lock lock(pause_mutex);
    pause.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
  };
  while (!stop.stop_requested()) {
    const double asked = clock_.monotonic();
    const common::Expected<void> polled = poll_once(stop);
    if (stop.stop_requested()) break;
    if (polled) {
      // A long poll answered at once is not asked again at once.
      const double took = clock_.monotonic() - asked;
      if (took < kLeastPollSpacingSeconds) wait(kLeastPollSpacingSeconds - took);
      continue;
    }
    OXLAN_LOG(logger(), kDebug, "Telegram poll error (will retry): " + polled.error());
    wait(5.0);
  }
}

// Sends no offset and so confirms nothing: the next call can return the same updates. A failure is
// logged and looks like an empty list to the caller.
std::vector<Json> get_updates_once(BotApi& api, std::string_view token, int timeout) {
  Json payload = Json::object();
  payload["timeout"] = timeout;
  payload["allowed_updates"] = Json::array({"message"});
  const common::Expected<std::optional<Json>> reply =
      api.call(token, "getUpdates", payload, std::chrono::seconds(timeout + 5));
  common::Expected<std::vector<Json>> updates =
      reply ? updates_of(*reply) : common::Expected<std::vector<Json>>(reply.take_error());
  if (!updates) {
    OXLAN_LOG(logger(), kDebug, "getUpdates failed: " + updates.error());
    return {};
  }
  return std::move(*updates);
}

// Works in two phases: the first request only skips what is already queued, the later ones wait
// for new messages. With a code, the chat whose message contains it is returned; without one, the
// first private chat that writes. The result is nullopt at the deadline, on a stop request or when
// the token is refused for its form.
std::optional<std::string> discover_chat_id(BotApi& api, common::Clock& clock, std::string_view token, int timeout,
                                            std::optional<std::string> code, std::stop_token stop) {
  if (timeout <= 0) return std::nullopt;
  // An empty code counts as none, which selects the private-chat rule below.
  if (code && code->empty()) code.reset();
  const double deadline = clock.monotonic() + timeout;
  std::int64_t offset = 0;
  bool backlog_skipped = false;
  std::optional<double> last_poll;  // when the last long poll was asked (monotonic)
  const auto failed = [&](const std::string& why) {
    OXLAN_LOG(logger(), kDebug, "discover_chat_id poll error: " + why);
    // In short steps, so a stop request is not kept waiting.
    for (int step = 0; step < 20 && !stop.stop_requested(); ++step) clock.sleep(0.1);
  };
  while (clock.monotonic() < deadline && !stop.stop_requested()) {
    Json payload = Json::object();
    std::chrono::seconds http_timeout(5);
    if (!backlog_skipped) {
      // Asking from the last update on confirms (and so drops) everything queued before it.
      payload["offset"] = -1;
      payload["timeout"] = 0;
    } else {
      // The wait follows the time left, within 1 to 10 seconds: 37.6 seconds left give 10, 7.6
      // give 7, and 0.4 give 1, since 0 would make the request return at once. The HTTP limit is
      // five seconds longer, so that a poll Telegram ends on time is not cut off.
      const double left = std::trunc(deadline - clock.monotonic());
      const int poll_time = static_cast<int>(std::min(10.0, std::max(1.0, left)));
      payload["offset"] = offset;
      payload["timeout"] = poll_time;
      http_timeout = std::chrono::seconds(poll_time + 5);
    }
    payload["allowed_updates"] = Json::array({"message"});
    // The first long poll is never held back, because last_poll is still unset then.
    if (backlog_skipped && last_poll && clock.monotonic() - *last_poll < kLeastPollSpacingSeconds) {
      // The last long poll was answered at once: not asked again at once.
      const double pause = kLeastPollSpacingSeconds - (clock.monotonic() - *last_poll);
      for (double slept = 0.0; slept < pause && !stop.stop_requested(); slept += 0.1) clock.sleep(0.1);
      if (stop.stop_requested()) return std::nullopt;
    }
    if (backlog_skipped) last_poll = clock.monotonic();
    const common::Expected<std::optional<Json>> reply = api.call(token, "getUpdates", payload, http_timeout, stop);
    if (stop.stop_requested()) return std::nullopt;
    if (!reply && reply.error_code() == kBotApiRefused) {
      // A token of the wrong form will not get better by waiting.
      OXLAN_LOG(logger(), kDebug, "discover_chat_id poll error: " + reply.error());
      return std::nullopt;
    }
    if (!reply) {
      failed(reply.error());
      continue;
    }
    const common::Expected<std::vector<Json>> updates = updates_of(*reply);
    if (!updates) {
      failed(updates.error());
      continue;
    }
    if (!backlog_skipped) {
      // Set only after a good reply, so a failed first request is repeated. If the last queued
      // update is 41, offset becomes 42; with an empty queue it stays 0.
      backlog_skipped = true;
      for (const Json& update : *updates) {
        if (const std::optional<std::int64_t> id = update_id_of(update)) offset = std::max(offset, *id + 1);
      }
      continue;
    }
    for (const Json& update : *updates) {
      // An update whose id cannot be stepped past is refused whole: no chat is taken from it.
      const std::optional<std::int64_t> id = update_id_of(update);
      if (!id) continue;
      // Moved past every update with a usable id, wanted or not, so the next request does not
      // bring it again.
      offset = std::max(offset, *id + 1);
      const Json& message = member(update, "message");
      const Json& chat = member(message, "chat");
      const std::optional<std::string> chat_id = chat_id_text(member(chat, "id"));
      if (!chat_id) continue;
      // The code has to equal a whole word of the message, not just a part of one. The chat's type
      // is not looked at in this case, so a group can be found this way too.
      if (code) {
        const Json& text = member(message, "text");
        if (!text.is_string()) continue;
        bool holds = false;
        for (const std::string& word : common::text::split(text.get_ref<const std::string&>())) {
          holds = holds || common::constant_time_equal(word, *code);
        }
        if (holds) return chat_id;
      } else if (member(chat, "type") == "private") {
        return chat_id;
      }
    }
  }
  return std::nullopt;
}

}  // namespace oxlan::notifications
