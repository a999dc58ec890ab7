// The notification manager: which alerts go out, the 10-second window on the monotonic clock,
// the fan-out to both channels, the status text and the test e-mail's answers.
#include "notifications/manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "notifications/alert_fakes.hpp"
#include "support/fake_world.hpp"

namespace oxlan::notifications {
namespace {

using testing::bot_ok;
using testing::FakeBotApi;
using testing::FakeMailSender;

// Runs a NotificationManager against a fake mail sender, a fake Bot API and a clock moved by hand,
// and checks what reaches each channel. A test builds a manager with make(), feeds it alerts,
// waits for the background sends and then reads what the fakes recorded. Fakes and clock belong to
// the fixture and are shared with the manager, so a test can advance time or stall the mail server
// in between. Reading the fakes before the sends have ended could give too low a count.
const NotificationConfig kManagerEmail{true, "jo@example.com", "mail.example", 587, "bot@example.com", "pw"};
const TelegramConfig kManagerBot{"123:abc", "42"};

// The window tests pass the agent's name as the command, which is what tells one agent's alerts
// from another's there.
Alert alert(std::string action, std::string reason, std::string policy = "", std::string command = "",
            std::string mode = "autonomous") {
  Alert made;
  made.action = std::move(action);
  made.reason = std::move(reason);
  made.policy_name = std::move(policy);
  made.command = std::move(command);
  made.mode = std::move(mode);
  return made;
}

struct ManagerFixture : ::testing::Test {
  common::ManualClock clock;
  std::shared_ptr<FakeMailSender> mail = std::make_shared<FakeMailSender>();
  std::shared_ptr<FakeBotApi> api = std::make_shared<FakeBotApi>();

  std::unique_ptr<NotificationManager> make(NotificationConfig email = kManagerEmail,
                                            TelegramConfig bot = kManagerBot) {
    return std::make_unique<NotificationManager>(email, bot, AlertDelivery{mail, api}, clock);
  }
  // Alerts that actually went out, once their threads are done.
  std::size_t sent(NotificationManager& manager) {
    // The 20 s are real time, not the manual clock. EXPECT, because ASSERT needs a function
    // returning void.
    EXPECT_TRUE(manager.wait_for_sends(std::chrono::seconds(20)));
    return mail->sent.size();
  }
};

TEST_F(ManagerFixture, OnlyFreezeAndKillWordsAreSentAndBothChannelsGetThem) {
  auto manager = make();
  // Words are matched whole: the trailing space in "kill " is enough to drop it.
  for (const char* dropped : {"kill ", "STOP", ""}) manager->send_alert(alert(dropped, "r"));
  EXPECT_EQ(sent(*manager), 0u);
  // The clock has not moved since the dropped words, so this alert going out also shows that they
  // opened no window. Mixed case is accepted, and the subject says FROZEN.
  manager->send_alert(alert("Freeze", "tried <x>", "Web", "curl x", "supervised"));
  ASSERT_EQ(sent(*manager), 1u);
  EXPECT_NE(mail->sent[0].data.find("Subject: Oxlan Alert: Bot FROZEN - tried <x>"), std::string::npos);
  EXPECT_EQ(mail->sent[0].sender, "bot@example.com");
  EXPECT_EQ(mail->sent[0].recipient, "jo@example.com");
  // The wait inside sent() has to cover the Telegram send too, or this read could come too early.
  const auto messages = api->calls_of("sendMessage");
  ASSERT_EQ(messages.size(), 1u);
  const std::string text = messages[0].payload["text"];
  EXPECT_NE(text.find("BOT FROZEN"), std::string::npos);
  EXPECT_NE(text.find("<b>Risk level:</b> SUSPICIOUS"), std::string::npos);
  EXPECT_TRUE(messages[0].payload.contains("reply_markup"));  // supervised freeze: buttons
  EXPECT_EQ(manager->get_stats()["send_count"], 1);
}

// Accepted alerts fall at 0, 10 and 22 s; those at 9.5 and 16 s are held back. Had the one at 16 s
// restarted the window, the last would be only 6 s into it and the count would be 2.
TEST_F(ManagerFixture, OneAlertPerWindowOnTheMonotonicClock) {
  auto manager = make(kManagerEmail, TelegramConfig{});
  common::Logger::get("oxlan.notifications").set_level(common::LogLevel::kDebug);
  common::LogCapture log;
  manager->send_alert(alert("KILLED", "a", "", "agent-1"));
  clock.advance(9.5);
  manager->send_alert(alert("KILLED", "b", "", "agent-2"));
  EXPECT_TRUE(log.contains("Notification skipped: rate limit (9.5s since last)"));
  clock.advance(0.5);  // exactly 10 s after the last accepted alert
  manager->send_alert(alert("FROZEN", "c", "", "agent-1"));
  clock.advance(6.0);
  manager->send_alert(alert("FROZEN", "d", "", "agent-1"));
  clock.advance(6.0);  // 12 s after the last accepted one: the dropped alert did not move the window
  manager->send_alert(alert("FROZEN", "e", "", "agent-1"));
  EXPECT_EQ(sent(*manager), 3u);
}

// At 0 s the freeze of agent-1 goes out and opens the window. At 2 s three kills arrive, and only
// the first one for agent-1 passes, which gives 2 e-mails.
TEST_F(ManagerFixture, KillAfterFreezeOfTheSameAgentIsNeverHeldBack) {
  auto manager = make(kManagerEmail, TelegramConfig{});
  manager->send_alert(alert("FROZEN", "suspicious", "Web", "agent-1", "supervised"));
  clock.advance(2.0);
  manager->send_alert(alert("KILLED", "other agent", "Web", "agent-2"));  // another agent: held back
  // Passes because the last accepted alert was a freeze with the same command. The kill held back
  // just before must leave that record alone.
  manager->send_alert(alert("KILLED", "terminated", "Web", "agent-1"));
  manager->send_alert(alert("KILLED", "again", "Web", "agent-1"));  // a second kill is not
  EXPECT_EQ(sent(*manager), 2u);
}

TEST_F(ManagerFixture, NoChannelLeavesTheWindowOpen) {
  auto manager = make(NotificationConfig{}, TelegramConfig{});
  common::Logger::get("oxlan.notifications").set_level(common::LogLevel::kDebug);
  common::LogCapture log;
  // If this alert had opened a window, the next would be dropped, as the clock stands still, and
  // the count below would be 0.
  manager->send_alert(alert("KILLED", "r"));
  EXPECT_TRUE(log.contains("Notification skipped: no channels configured"));
  manager->set_config(kManagerEmail);
  manager->send_alert(alert("KILLED", "r"));
  EXPECT_EQ(sent(*manager), 1u);
  EXPECT_TRUE(api->calls().empty());
}

TEST_F(ManagerFixture, StatusTextAndStats) {
  const struct {
    NotificationConfig email;
    TelegramConfig bot;
    const char* text;
  } cases[] = {
      {kManagerEmail, TelegramConfig{}, "Email (jo***@example.com)"},
      {NotificationConfig{true, "j@x@y.org", "h", 1, "u", "p"}, TelegramConfig{}, "Email (j@***@y.org)"},
      {NotificationConfig{true, "nobody", "h", 1, "u", "p"}, kManagerBot, "Email (nobody) + Telegram (chat 42)"},
      {NotificationConfig{true, "", "h", 1, "u", "p"}, TelegramConfig{}, "Not configured"},
      {NotificationConfig{true, "", "h", 1, "u", "p"}, kManagerBot, "Telegram (chat 42)"},
      {NotificationConfig{}, TelegramConfig{}, "Disabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(make(c.email, c.bot)->status_text(), c.text);
  const common::Json stats = make(NotificationConfig{}, kManagerBot)->get_stats();
  std::vector<std::string> keys;
  for (const auto& [key, value] : stats.items()) keys.push_back(key);
  // Names and order are both compared, so a new key, such as one holding the password, fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"configured", "enabled", "recipient", "smtp_host", "smtp_port", "smtp_user",
                                            "send_count", "fail_count", "telegram"}));
  EXPECT_EQ(stats["configured"], true);
}

TEST_F(ManagerFixture, TestEmailAnswersByKindOfFailure) {
  const struct {
    common::Expected<void> result;
    TestOutcome outcome;
  } cases[] = {
      {{}, {true, "Test email sent to jo@example.com"}},
      {common::Error{"535", kSmtpLoginRefused},
       {false, "SMTP authentication failed \u2014 check username and password (use app password for Gmail)"}},
      {common::Error{"554", kSmtpGreetingRefused}, {false, "Could not connect to mail.example:587"}},
      {common::Error{"STARTTLS not supported.", kSmtpOtherFailure}, {false, "Failed to send: STARTTLS not supported."}},
  };
  for (const auto& c : cases) {
    mail->result = c.result;
    // send_test() returns the outcome itself, so unlike an alert it needs no wait afterwards. The
    // login and greeting kinds get a fixed text; the other kind passes the error's words on.
    const TestOutcome outcome = make()->send_test();
    EXPECT_EQ(outcome.success, c.outcome.success);
    EXPECT_EQ(outcome.message, c.outcome.message);
  }
  NotificationConfig off = kManagerEmail;
  off.enabled = false;
  mail->sent.clear();
  EXPECT_EQ(make(off)->send_test().message, "Notification not configured (missing recipient, SMTP user, or password)");
  EXPECT_TRUE(mail->sent.empty());
}

TEST_F(ManagerFixture, AlertReturnsAtOnceWhileTheSendHangs) {
  auto manager = make();
  mail->hold = true;
  const auto started = std::chrono::steady_clock::now();
  manager->send_alert(alert("KILLED", "r"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  // Shows the send is still running; otherwise the short time above would prove nothing.
  EXPECT_FALSE(manager->wait_for_sends(std::chrono::milliseconds(10)));
  mail->release();
  EXPECT_TRUE(manager->wait_for_sends(std::chrono::seconds(20)));
}

TEST_F(ManagerFixture, ProgramEndWaitsForSendsAndSaysSoWhenItTakesLong) {
  auto manager = make();
  std::ostringstream out;
  EXPECT_TRUE(finish_alert_sends(manager.get(), out, std::chrono::seconds(20)));
  EXPECT_TRUE(finish_alert_sends(nullptr, out, std::chrono::seconds(20)));
  EXPECT_EQ(out.str(), "");  // nothing running: not a word
  mail->hold = true;
  manager->send_alert(alert("KILLED", "r"));
  std::thread late_server([this] {
    // The mail server answers only after the program has waited its first second.
    mail->wait_until_sending();
    // Longer than the one second after which the notice is printed; a much quicker release would
    // leave the stream empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    mail->release();
  });
  EXPECT_TRUE(finish_alert_sends(manager.get(), out, std::chrono::seconds(20)));
  late_server.join();
  EXPECT_EQ(out.str(), "  Waiting for alerts to be sent...\n");
  EXPECT_EQ(mail->sent.size(), 1u);
}

TEST_F(ManagerFixture, SettlingNamesEachAlertNotDeliveredOnceAndTheEndNoLongerWaitsForIt) {
  auto manager = make();
  std::ostringstream out;
  EXPECT_TRUE(settle_alert_sends(manager.get(), out, std::chrono::seconds(5)).empty());
  EXPECT_TRUE(settle_alert_sends(nullptr, out, std::chrono::seconds(5)).empty());

  // The mail server hangs; the Bot API refuses the message.
  mail->hold = true;
  api->answer("sendMessage", testing::bot_error(kBotApiNetworkError, "relay down"));
  // Queued for the second alert at the end of the test; the first alert uses up the error.
  api->answer("sendMessage", bot_ok(Json::object()));
  manager->send_alert(alert("KILLED", "r"));
  mail->wait_until_sending();
  // 1300 ms is past the one-second notice, so the waiting line is printed, and the reason gives
  // the time in whole seconds as "after 1 s".
  const std::vector<UndeliveredAlert> lost = settle_alert_sends(manager.get(), out, std::chrono::milliseconds(1300));
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].action, "KILLED");
  EXPECT_EQ(lost[0].channel, "e-mail");
  EXPECT_EQ(lost[0].reason, "still under way after 1 s");
  EXPECT_EQ(lost[1].channel, "Telegram");
  EXPECT_EQ(lost[1].reason, "relay down");
  EXPECT_EQ(out.str(), "  Waiting for alerts to be sent...\n");

  // Reported once; the program's end does not wait again for the hanging send.
  EXPECT_TRUE(manager->settle_sends(std::chrono::milliseconds(10)).empty());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(finish_alert_sends(manager.get(), out, std::chrono::seconds(20)));
  // Waiting for the hanging send would use up the full 20 s, so a bound of 10 s tells the two
  // apart.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  mail->release();
  EXPECT_TRUE(manager->wait_for_sends(std::chrono::seconds(20)));

  // A delivered alert is never named.
  clock.advance(60.0);
  manager->send_alert(alert("KILLED", "again"));
  EXPECT_TRUE(manager->settle_sends(std::chrono::seconds(20)).empty());
}

TEST_F(ManagerFixture, ReloadKeepsTheChannelAndTheWindow) {
  oxlan::testing::FakeEnvironment env;
  const common::UserPaths paths(std::filesystem::temp_directory_path() / "oxlan-no-such-home");
  NotificationManager manager(NotificationConfig{}, TelegramConfig{}, AlertDelivery{mail, api}, clock,
                              SettingsSource{env, paths});
  TelegramNotifier* channel = &manager.telegram();
  env.set("OXLAN_TELEGRAM_TOKEN", "123:abc");
  env.set("OXLAN_TELEGRAM_CHAT", "9");
  manager.reload_config();
  // The notifier is updated in place: a reference taken from telegram() before a reload still
  // refers to the manager's channel after it.
  EXPECT_EQ(&manager.telegram(), channel);
  EXPECT_EQ(manager.status_text(), "Telegram (chat 9)");
}

}  // namespace
}  // namespace oxlan::notifications
