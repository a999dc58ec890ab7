// The Telegram channel: alerts with approval buttons, the test message, button presses and
// their checks, the callback poll and chat discovery.
#include "notifications/telegram.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/regex.hpp"
#include "notifications/alert_fakes.hpp"
#include "notifications/alert_text.hpp"

namespace oxlan::notifications {
namespace {

using testing::bot_error;
using testing::bot_ok;
using testing::FakeBotApi;

// The chat ID is text here, while press() sends the number 42 by default, so an accepted press
// also shows that the two forms are matched.
const TelegramConfig kChannelBot{"123:abc", "42"};

// Member order matters: the notifier is built from the API and the clock, so both have to be
// declared before it.
struct TelegramFixture : ::testing::Test {
  common::ManualClock clock;
  std::shared_ptr<FakeBotApi> api = std::make_shared<FakeBotApi>();
  TelegramNotifier notifier{kChannelBot, api, clock};

  // A supervised freeze alert whose message id is 77; answers its action id.
  std::string send_supervised() {
    // The queued answer supplies message id 77, the same one press() puts into its callback. The
    // value() call throws if the alert gives back no action id, so a test cannot go on with an
    // alert that awaits nothing.
    api->answer("sendMessage", bot_ok(common::Json{{"message_id", 77}}));
    return notifier.send_alert({"FROZEN", "open x", "p", "SUSPICIOUS", "cmd", true, std::nullopt}).value();
  }
  // Builds a button press as the Bot API reports it. The chat id is a Json value so that a test
  // can pass a foreign number, a text or null, and the message text holds raw < and & to show
  // whether it is escaped later.
  static common::Json press(const std::string& data, const common::Json& chat_id = 42) {
    return common::Json{{"id", "q1"},
                        {"data", data},
                        {"message", {{"message_id", 77}, {"chat", {{"id", chat_id}}}, {"text", "Bot <froze> & co"}}}};
  }
};

TEST_F(TelegramFixture, SupervisedFreezeCarriesThreeButtonsAndAwaitsADecision) {
  const std::string id = send_supervised();
  EXPECT_TRUE(common::Regex::must("[0-9a-f]{12}").fullmatch(id).has_value());
  const auto sent = api->calls_of("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].token, "123:abc");
  EXPECT_EQ(sent[0].payload["chat_id"], "42");
  EXPECT_EQ(sent[0].payload["parse_mode"], "HTML");
  // Comparing the dumped markup pins the order of the buttons and their place in one shared row,
  // as well as their data, which is the decision's prefix followed by the action id.
  EXPECT_EQ(sent[0].payload["reply_markup"].dump(),
            common::Json({{"inline_keyboard",
                           {{{{"text", "\u274c Block"}, {"callback_data", "block_" + id}},
                             {{"text", "\u2705 Allow Once"}, {"callback_data", "allow_once_" + id}},
                             {{"text", "\U0001f504 Allow Always"}, {"callback_data", "allow_always_" + id}}}}}})
                .dump());
  EXPECT_EQ(notifier.get_stats()["pending_actions"], 1);
  // Killed or unsupervised alerts carry no buttons and wait for nothing.
  EXPECT_EQ(notifier.send_alert({"KILLED", "r", "", "", "", true, std::nullopt}), std::nullopt);
  // The KILLED alert has the sixth field set but is no freeze, and this one is a freeze with that
  // field cleared, so neither condition alone brings buttons.
  EXPECT_EQ(notifier.send_alert({"frozen", "r", "", "", "", false, std::nullopt}), std::nullopt);
  // Index 2 is the third message sent, after the supervised freeze and the KILLED alert.
  EXPECT_FALSE(api->calls_of("sendMessage")[2].payload.contains("reply_markup"));
  EXPECT_EQ(notifier.get_stats()["pending_actions"], 1);
  // All three alerts went out, so an empty result from send_alert can also mean that there is no
  // decision to wait for, not just that sending failed.
  EXPECT_EQ(notifier.get_stats()["send_count"], 3);
}

TEST_F(TelegramFixture, FailedSendIsCountedAndAwaitsNothing) {
  api->answer("sendMessage", bot_error(kBotApiNetworkError, "refused"));
  common::LogCapture log;
  // The result is the same empty optional as for an alert without buttons. The log line and
  // fail_count are what tell a failure apart, and no pending action may stay behind for a message
  // that was not delivered.
  EXPECT_EQ(notifier.send_alert({"FROZEN", "r", "", "", "", true, std::nullopt}), std::nullopt);
  EXPECT_TRUE(log.contains("Telegram send failed: refused"));
  EXPECT_EQ(notifier.get_stats()["fail_count"], 1);
  EXPECT_EQ(notifier.get_stats()["pending_actions"], 0);
}

TEST_F(TelegramFixture, TestMessageAnswersInPlainWords) {
  const struct {
    testing::BotAnswer reply;
    TestOutcome outcome;
  } cases[] = {
      {bot_ok(common::Json::object()), {true, "Test message sent to chat 42"}},
      {bot_error(HttpStatus{401}, "HTTP Error 401: Unauthorized"),
       {false, "Invalid bot token \u2014 check your token from @BotFather"}},
      {bot_error(HttpStatus{400}, "HTTP Error 400: Bad Request"),
       {false, "Invalid chat ID \u2014 run 'oxlan setup telegram' to get your chat ID"}},
      {bot_error(HttpStatus{403}, "HTTP Error 403: Forbidden"), {false, "Telegram API error: 403 Forbidden"}},
      // The API's description after the reason phrase is not part of it.
      {bot_error(HttpStatus{403}, "HTTP Error 403: Forbidden: bot was blocked by the user"),
       {false, "Telegram API error: 403 Forbidden"}},
      {bot_error(kBotApiNetworkError, "Could not connect"), {false, "Failed to send: Could not connect"}},
  };
  // Each case gets its own API and notifier, so a queued reply or a counter from one case cannot
  // reach the next.
  for (const auto& c : cases) {
    auto api_for_case = std::make_shared<FakeBotApi>();
    api_for_case->answer("sendMessage", c.reply);
    TelegramNotifier one(kChannelBot, api_for_case, clock);
    const TestOutcome outcome = one.send_test();
    EXPECT_EQ(outcome.success, c.outcome.success) << c.outcome.message;
    EXPECT_EQ(outcome.message, c.outcome.message);
  }
  // This notifier shares the fixture's API, which has seen no call so far. The empty call list at
  // the end therefore proves that a missing chat ID stops both the test message and the alert
  // before any request.
  TelegramNotifier empty(TelegramConfig{"123:abc", ""}, api, clock);
  EXPECT_EQ(empty.send_test().message, "Telegram not configured (missing bot token or chat ID)");
  EXPECT_EQ(empty.status_text(), "Token set, chat ID missing");
  EXPECT_EQ(empty.send_alert({"FROZEN", "r", "", "", "", true, std::nullopt}), std::nullopt);
  EXPECT_TRUE(api->calls().empty());
}

TEST_F(TelegramFixture, PressFromTheAlertChatRecordsAcknowledgesAndMarks) {
  const std::string id = send_supervised();
  std::vector<std::pair<std::string, std::string>> handled;
  // Starting the poll is what registers the handler. It is stopped again at once so that the press
  // below is handled on the test's own thread, and the last expectation shows that the handler
  // outlives the stop.
  notifier.start_polling([&](const std::string& a, const std::string& d) { handled.emplace_back(a, d); });
  notifier.stop_polling();
  ASSERT_TRUE(notifier.handle_callback(press("allow_once_" + id)));
  // A wait of zero is enough because handle_callback has already stored the decision. Reading it
  // also takes it away, so a second wait for the same id finds nothing.
  EXPECT_EQ(notifier.wait_for_decision(id, std::chrono::milliseconds(0)), "allow_once");
  EXPECT_EQ(notifier.wait_for_decision(id, std::chrono::milliseconds(0)), std::nullopt);  // removed
  const auto answers = api->calls_of("answerCallbackQuery");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].payload, (common::Json{{"callback_query_id", "q1"}, {"text", "Decision: Allow Once"}}));
  const auto edits = api->calls_of("editMessageText");
  ASSERT_EQ(edits.size(), 1u);
  // The received text is the agent's words as plain text: escaped again before it goes as HTML.
  EXPECT_EQ(edits[0].payload["text"], "Bot &lt;froze&gt; &amp; co\n\n<b>You chose: \u2705 Allowed Once</b>");
  // The edit has to aim at the message the press came from, which is id 77 from the callback.
  EXPECT_EQ(edits[0].payload["message_id"], 77);
  EXPECT_EQ(handled, (std::vector<std::pair<std::string, std::string>>{{id, "allow_once"}}));
}

TEST_F(TelegramFixture, ForgedOrStrayPressesChangeNothing) {
  const std::string id = send_supervised();
  // In turn: a foreign chat, the configured number with its sign changed, the right chat with an
  // action id that is not pending, and a press without a chat id.
  const common::Json forged[] = {press("block_" + id, 666), press("block_" + id, "-42"), press("block_ffffffffffff"),
                                 press("block_" + id, nullptr)};
  for (const common::Json& callback : forged) {
    ASSERT_TRUE(notifier.handle_callback(callback)) << callback.dump();
  }
  const auto answers = api->calls_of("answerCallbackQuery");
  ASSERT_EQ(answers.size(), std::size(forged));
  // A wrong chat and an unknown action get the same words, so the answer does not tell the presser
  // which of the two checks failed.
  for (const auto& answer : answers) EXPECT_EQ(answer.payload["text"], "Not authorised");
  EXPECT_TRUE(api->calls_of("editMessageText").empty());
  // A refused press must not use up the pending action, or a stray press could take the decision
  // away from the real chat.
  EXPECT_EQ(notifier.get_stats()["pending_actions"], 1);
  // Unrecognised data is not even answered; malformed objects are refused.
  for (const char* data : {"block_", "Block_x", " block_x", "stop_x"}) {
    ASSERT_TRUE(notifier.handle_callback(press(data)));
  }
  EXPECT_EQ(api->calls_of("answerCallbackQuery").size(), std::size(forged));
  // The return value separates two cases: data with an unknown prefix is well formed and merely
  // ignored, which counts as success, while an object of the wrong shape is reported as an error.
  EXPECT_FALSE(notifier.handle_callback(common::Json::array()));
  EXPECT_FALSE(notifier.handle_callback(common::Json{{"data", 5}}));
  EXPECT_FALSE(notifier.handle_callback(common::Json{{"data", "block_x"}, {"message", "m"}}));
  EXPECT_EQ(notifier.wait_for_decision(id, std::chrono::milliseconds(0)), std::nullopt);
}

TEST_F(TelegramFixture, WaiterWakesOnThePress) {
  const std::string id = send_supervised();
  std::optional<std::string> decision;
  // The press may come before or after the thread starts to wait. The decision is stored either
  // way, so the test passes in both orders, and the 30 seconds are just an upper bound.
  std::thread waiter([&] { decision = notifier.wait_for_decision(id, std::chrono::seconds(30)); });
  ASSERT_TRUE(notifier.handle_callback(press("block_" + id)));
  // Joining first is what makes it sound to read the decision without a lock, since the waiter
  // thread has written it by then.
  waiter.join();
  EXPECT_EQ(decision, "block");
}

TEST(CallbackDataTest, Prefixes) {
  using Parsed = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_callback_data("block_abc123"), (Parsed{{"block", "abc123"}}));
  // Just the known prefix is cut off and the rest is kept as it is, so an id may itself contain
  // underscores: "allow_once_a_b" gives "a_b".
  EXPECT_EQ(parse_callback_data("allow_once_a_b"), (Parsed{{"allow_once", "a_b"}}));
  // An empty id is a valid parse. It is left to handle_callback to ignore such a press, as it does
  // with "block_".
  EXPECT_EQ(parse_callback_data("allow_always_"), (Parsed{{"allow_always", ""}}));
  EXPECT_EQ(parse_callback_data("ALLOW_ONCE_x"), std::nullopt);
}

TEST_F(TelegramFixture, PollRoundHandsPressesOnAndMovesTheOffset) {
  const std::string id = send_supervised();
  // One update without a press, one with a press, and one without an update id. The last must
  // neither stop the round nor disturb the offset.
  api->answer(
      "getUpdates",
      bot_ok(common::Json::array({common::Json{{"update_id", 5}},
                                  common::Json{{"update_id", 6}, {"callback_query", press("allow_always_" + id)}},
                                  common::Json{{"callback_query", common::Json::object()}}})));
  api->answer("getUpdates", bot_ok(common::Json::array()));
  ASSERT_TRUE(notifier.poll_once());
  ASSERT_TRUE(notifier.poll_once());
  const auto polls = api->calls_of("getUpdates");
  EXPECT_EQ(polls[0].payload, (common::Json{{"offset", 1}, {"timeout", 30}, {"allowed_updates", {"callback_query"}}}));
  // The request may take 10 seconds longer than the long poll's 30, so that a poll which ends with
  // no updates is answered before the client gives up on it.
  EXPECT_EQ(polls[0].timeout, std::chrono::seconds(40));
  // The highest id seen was 6, so the next poll asks from 6 + 1 = 7. In the Bot API this also
  // confirms the earlier updates, which are then not delivered again.
  EXPECT_EQ(polls[1].payload["offset"], 7);
  EXPECT_EQ(notifier.wait_for_decision(id, std::chrono::milliseconds(0)), "allow_always");
}

TEST(TelegramIdsTest, WholeNumbersWithinRangeOnly) {
  using common::Json;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Ids arrive as numbers or as text, and both must fit a signed 64-bit integer. An unsigned kMax
  // + 1 has to be refused before conversion, or it would turn negative. Text must be in its plain
  // decimal form, so "042", "-0" and " 42" fail, and 4.2e1 fails because it is a floating-point
  // value although it equals 42.
  const struct {
    Json value;
    std::optional<std::int64_t> number;
  } numbers[] = {
      {Json(42), 42},
      {Json(-1001234567890), -1001234567890},
      {Json(kMax), kMax},
      {Json(kMin), kMin},
      {Json(static_cast<std::uint64_t>(kMax)), kMax},
      {Json(static_cast<std::uint64_t>(kMax) + 1), std::nullopt},
      {Json(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
      {Json("-42"), -42},
      {Json("9223372036854775807"), kMax},
      {Json("9223372036854775808"), std::nullopt},
      {Json("99999999999999999999"), std::nullopt},
      {Json("042"), std::nullopt},
      {Json("-0"), std::nullopt},
      {Json(" 42"), std::nullopt},
      {Json(4.2e1), std::nullopt},
      {Json(true), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& c : numbers) EXPECT_EQ(telegram_integer(c.value), c.number) << c.value.dump();

  // An update id the next poll can be asked past: never negative, never the largest.
  EXPECT_EQ(update_id_of(Json{{"update_id", 7}}), 7);
  // This is the largest id accepted, since the next offset is the id plus one: kMax - 1 leads to
  // kMax, which still fits.
  EXPECT_EQ(update_id_of(Json{{"update_id", kMax - 1}}), kMax - 1);
  for (const Json& refused :
       {Json{{"update_id", kMax}}, Json{{"update_id", -1}}, Json{{"update_id", "x"}}, Json::object(), Json::array()}) {
    EXPECT_EQ(update_id_of(refused), std::nullopt) << refused.dump();
  }

  // A chat id is passed on as text whichever form it came in. Zero and numbers beyond the signed
  // range give nothing.
  EXPECT_EQ(chat_id_text(Json(-5)), "-5");
  EXPECT_EQ(chat_id_text(Json("-100200")), "-100200");
  EXPECT_EQ(chat_id_text(Json(0)), std::nullopt);
  EXPECT_EQ(chat_id_text(Json(std::numeric_limits<std::uint64_t>::max())), std::nullopt);
  // Both ends of the signed 64-bit range are accepted, and so is a name that starts with @.
  for (const char* saved : {"42", "-1001234567890", "9223372036854775807", "-9223372036854775808", "@abc_123"}) {
    EXPECT_TRUE(is_valid_chat_id(saved)) << saved;
  }
  // Several of these look like numbers, so checking for digits would not do: "9223372036854775808"
  // is one more than the largest signed value, and "18446744073709551615" is the largest unsigned
  // one.
  for (const char* refused : {"", "0", "-0", "-", "4 2", "042", "@", "@a-b", "18446744073709551615",
                              "99999999999999999999", "9223372036854775808", "1e3"}) {
    EXPECT_FALSE(is_valid_chat_id(refused)) << refused;
  }
}

TEST_F(TelegramFixture, AnUpdateWhoseIdCannotBeSteppedPastIsRefusedWhole) {
  const std::string id = send_supervised();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The first update holds a genuine press for the pending action, so its id is the sole reason to
  // refuse it. The third update, 8, is sound and must still move the offset to 9.
  api->answer("getUpdates",
              bot_ok(common::Json::array({common::Json{{"update_id", kMax}, {"callback_query", press("block_" + id)}},
                                          common::Json{{"update_id", std::numeric_limits<std::uint64_t>::max()}},
                                          common::Json{{"update_id", 8}}})));
  api->answer("getUpdates", bot_ok(common::Json::array()));
  ASSERT_TRUE(notifier.poll_once());
  ASSERT_TRUE(notifier.poll_once());
  EXPECT_EQ(api->calls_of("getUpdates")[1].payload["offset"], 9);
  EXPECT_TRUE(api->calls_of("answerCallbackQuery").empty()) << "the press of a refused update is not handled";
  EXPECT_EQ(notifier.wait_for_decision(id, std::chrono::milliseconds(0)), std::nullopt);
}

// Answers every getUpdates at once with nothing, noting when each was asked.
class QuickBotApi : public BotApi {
 public:
  // Returns without regard to the timeout or the stop token, so any pause between two calls is the
  // caller's own. The polling thread calls this while the test thread reads the times, hence the
  // lock.
  common::Expected<std::optional<common::Json>> call(std::string_view, std::string_view, const common::Json&,
                                                     std::chrono::seconds, std::stop_token) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::chrono::steady_clock::now());
    changed_.notify_all();
    return bot_ok(common::Json::array());
  }
  // The times of the first `count` calls, once there are that many.
  std::vector<std::chrono::steady_clock::time_point> first(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wake-ups and against calls made before the wait began.
    // There is no time limit, so a poller that makes fewer calls would leave the test hanging.
    changed_.wait(lock, [&] { return asked_.size() >= count; });
    return {asked_.begin(), asked_.begin() + static_cast<std::ptrdiff_t>(count)};
  }
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return asked_.size();
  }

 private:
  // Guards asked_. Each new entry is added under it and then announced through changed_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::steady_clock::time_point> asked_;
};

TEST(TelegramPollTest, ALongPollAnsweredAtOnceIsNotAskedAgainAtOnce) {
  common::ManualClock clock;
  auto api = std::make_shared<QuickBotApi>();
  TelegramNotifier notifier(kChannelBot, api, clock);
  notifier.start_polling();
  const auto asked = api->first(2);
  notifier.stop_polling();
  // The times were taken from steady_clock, so this is a real pause and not one on the manual
  // clock. Asking for 900 ms rather than a full second leaves room for timing jitter.
  EXPECT_GE(asked[1] - asked[0], std::chrono::milliseconds(900));

  // Chat discovery likewise: about one request a second, however fast the answers come.
  QuickBotApi quick;
  EXPECT_EQ(discover_chat_id(quick, clock, "123:abc", 30), std::nullopt);
  // Thirty seconds at one request a second, plus the first request for the backlog, make about 31,
  // so 32 leaves one to spare. Without pacing, a service that answers at once would be asked in a
  // tight loop.
  EXPECT_LE(quick.calls(), 32u);
}

TEST_F(TelegramFixture, PollingStartsOnlyWhenConfiguredAndStopsPromptly) {
  TelegramNotifier idle(TelegramConfig{"123:abc", ""}, api, clock);
  // Starting without a chat ID is allowed and simply has no effect.
  idle.start_polling();
  EXPECT_EQ(idle.get_stats()["polling"], false);
  api->answer("getUpdates", bot_error(kBotApiNetworkError, "down"));
  notifier.start_polling();
  // The flag is set by the time start_polling returns, so a caller need not wait for the thread's
  // first request.
  EXPECT_EQ(notifier.get_stats()["polling"], true);
  notifier.stop_polling();  // leaves the 5-second pause at once
  EXPECT_EQ(notifier.get_stats()["polling"], false);
}

struct DiscoveryFixture : ::testing::Test {
  common::ManualClock clock;
  // The fake shares the test's clock, so discovery can use up its seconds without real waiting.
  // The clock has to be declared first because the fake is given its address.
  FakeBotApi api{&clock};

  // Holds what discovery looks at: update id, chat id, chat type and text. The chat id is a Json
  // value so that ids out of range or of another type can be tried.
  static common::Json message(int update, const common::Json& chat_id, const char* type, const char* text = "hi") {
    return common::Json{{"update_id", update},
                        {"message", {{"chat", {{"id", chat_id}, {"type", type}}}, {"text", text}}}};
  }
};

TEST_F(DiscoveryFixture, QueuedBacklogIsSkippedThenThePrivateChatWins) {
  api.answer("getUpdates", bot_ok(common::Json::array({message(10, 999, "private")})));  // queued before the call
  api.answer("getUpdates", bot_ok(common::Json::array({common::Json{{"update_id", 11}}, message(12, -5, "group"),
                                                       message(13, 555, "private")})));
  // Without a one-time code the group -5 is passed over although it comes first, and 999 is not
  // taken although it is private, because its message was already queued.
  EXPECT_EQ(discover_chat_id(api, clock, "123:abc", 30), "555");
  const auto polls = api.calls_of("getUpdates");
  ASSERT_EQ(polls.size(), 2u);
  // In the Bot API an offset of -1 asks for the last queued update alone. That was update 10, so
  // the real search starts at 11 and the rest of the backlog is dropped.
  EXPECT_EQ(polls[0].payload["offset"], -1);
  EXPECT_EQ(polls[1].payload, (common::Json{{"offset", 11}, {"timeout", 10}, {"allowed_updates", {"message"}}}));
  // Five seconds more than the long poll, so that the server's empty answer comes before the
  // client's own timeout.
  EXPECT_EQ(polls[1].timeout, std::chrono::seconds(15));
}

TEST_F(DiscoveryFixture, OneTimeCodeAcceptsAnyChatButOnlyWithTheCode) {
  api.answer("getUpdates", bot_ok(common::Json::array()));
  // Chat 777 is private and comes first, so it would win without a code. With one, the text
  // decides instead of the chat type, and just the supergroup's "/start K7Q2" carries it.
  api.answer("getUpdates", bot_ok(common::Json::array({message(1, 777, "private", "hello"),
                                                       message(2, -100200, "supergroup", "/start K7Q2")})));
  EXPECT_EQ(discover_chat_id(api, clock, "123:abc", 30, "K7Q2"), "-100200");
}

TEST_F(DiscoveryFixture, NothingArrivesOrTheServiceFails) {
  // With no time to wait, not even the backlog is asked for.
  EXPECT_EQ(discover_chat_id(api, clock, "123:abc", 0), std::nullopt);
  EXPECT_TRUE(api.calls().empty());
  api.answer("getUpdates", bot_ok(common::Json::array()));
  EXPECT_EQ(discover_chat_id(api, clock, "123:abc", 10), std::nullopt);
  std::vector<int> poll_times;
  for (const auto& call : api.calls_of("getUpdates")) poll_times.push_back(call.payload["timeout"].get<int>());
  // The 0 belongs to the backlog request, which must not wait. The 10 is a single long poll that
  // covers the whole search time.
  EXPECT_EQ(poll_times, (std::vector<int>{0, 10}));
  FakeBotApi down(&clock);
  down.answer("getUpdates", bot_error(kBotApiNetworkError, "unreachable"));
  const double before = clock.monotonic();
  EXPECT_EQ(discover_chat_id(down, clock, "123:abc", 5), std::nullopt);
  // The tries fall at 0, 2 and 4 seconds. A fourth would come at 6, after the 5 seconds are over.
  EXPECT_EQ(down.calls().size(), 3u);  // one try every 2 seconds
  EXPECT_GE(clock.monotonic() - before, 5.0);
  FakeBotApi refusing(&clock);
  refusing.answer("getUpdates", bot_error(kBotApiRefused, "the bot token is not of the form the Bot API issues"));
  // A refusal is final, unlike a network error: the 60 seconds allowed are not used, since asking
  // again with the same token cannot help.
  EXPECT_EQ(discover_chat_id(refusing, clock, "x", 60), std::nullopt);
  EXPECT_EQ(refusing.calls().size(), 1u);  // no point in waiting
}

TEST_F(DiscoveryFixture, ImpossibleIdsNeitherOverflowNorLinkAChat) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  api.answer("getUpdates", bot_ok(common::Json::array({message(1, 5, "private")})));
  // The first three updates have sound update ids but impossible chat ids, so they are stepped
  // past without being linked. The fourth is the other way round: chat 555 is fine, but its update
  // id is the largest possible, so the whole update is dropped.
  api.answer("getUpdates",
             bot_ok(common::Json::array(
                 {message(2, std::numeric_limits<std::uint64_t>::max(), "private"),
                  message(3, "99999999999999999999", "private"), message(4, 0, "private"),
                  common::Json{{"update_id", kMax}, {"message", {{"chat", {{"id", 555}, {"type", "private"}}}}}}})));
  EXPECT_EQ(discover_chat_id(api, clock, "123:abc", 30), std::nullopt);
  const auto polls = api.calls_of("getUpdates");
  // Polls 1 and 2 are read by index below. How many more follow until the time runs out does not
  // matter here.
  ASSERT_GE(polls.size(), 3u);
  // The backlog's update 1 puts the start at 2. Updates 2, 3 and 4 then move it to 5, while kMax
  // has no effect.
  EXPECT_EQ(polls[1].payload["offset"], 2);
  EXPECT_EQ(polls[2].payload["offset"], 5) << "past every usable id, and no further";
  // The largest id in a backlog is refused too: asking past it would overflow.
  FakeBotApi backlog(&clock);
  backlog.answer("getUpdates", bot_ok(common::Json::array({common::Json{{"update_id", kMax}}})));
  backlog.answer("getUpdates", bot_ok(common::Json::array()));
  EXPECT_EQ(discover_chat_id(backlog, clock, "123:abc", 15), std::nullopt);
  // With its one id refused, the backlog gives no starting point, so the offset stays at 0.
  EXPECT_EQ(backlog.calls_of("getUpdates")[1].payload["offset"], 0);
}

// A stop request (the user's Ctrl+C) ends the wait at once, also in the pause after a failure.
TEST(DiscoverChatIdTest, StopRequestEndsTheWait) {
  common::ManualClock clock;
  FakeBotApi down(&clock);
  down.answer("getUpdates", bot_error(kBotApiNetworkError, "unreachable"));
  std::stop_source interrupt;
  interrupt.request_stop();
  const double before = clock.monotonic();
  EXPECT_EQ(discover_chat_id(down, clock, "123:abc", 60, std::nullopt, interrupt.get_token()), std::nullopt);
  // The stop is looked at before the first request, so neither a call nor any time on the clock is
  // spent.
  EXPECT_TRUE(down.calls().empty());
  EXPECT_EQ(clock.monotonic(), before);
}

// A press on an alert as long as the Bot API allows: the choice added to its text still fits.
TEST_F(TelegramFixture, TheMarkedAlertStillFitsTheLimit) {
  const std::string id = send_supervised();
  common::Json callback = press("allow_always_" + id);
  // This is 4096 characters as received, but escaping turns each & into the five characters of
  // "&amp;", so the 4000 of them alone become 20000. The shortening therefore has to allow for the
  // escaped form and not just for the added line.
  callback["message"]["text"] = std::string(4000, '&') + std::string(96, 'x');
  ASSERT_TRUE(notifier.handle_callback(callback));
  const auto edits = api->calls_of("editMessageText");
  ASSERT_EQ(edits.size(), 1u);
  const std::string text = edits[0].payload["text"].get<std::string>();
  EXPECT_LE(telegram_length(text), kTelegramTextLimit);
  EXPECT_TRUE(text.starts_with("&amp;&amp;&amp;")) << text.substr(0, 40);
  // The cut drops the trailing x's and some of the ampersands, but it falls after a whole "&amp;",
  // as half an entity would not be valid HTML. The ellipsis marks the cut, and the user's choice
  // is kept in full.
  EXPECT_TRUE(text.ends_with("&amp;\u2026\n\n<b>You chose: \U0001f504 Allow Always \u2014 rule added to policy</b>"))
      << text.substr(text.size() - 120);
}

}  // namespace
}  // namespace oxlan::notifications
