// Requests served side by side: slow and silent clients, bodies that never come whole, chat
// discoveries (one waiting on the Bot API, others pressed meanwhile), test e-mails and test
// messages stuck on their server and the status report's probes hold no other request up; a stop
// ends what waits outside.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "http_fixture.hpp"
#include "notifications/bot_api.hpp"
#include "notifications/settings.hpp"
#include "support/process_watch.hpp"

namespace oxlan::testing {
namespace {

using common::Json;
using std::chrono::steady_clock;

constexpr const char* kLoadBotToken = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";

// A Bot API that never answers: each call waits for its caller's stop, whatever its time-out
// says (as a server that trickles its answer keeps a transfer going), or a minute at most.
class SilentBotApi : public notifications::BotApi {
 public:
  common::Expected<std::optional<Json>> call(std::string_view, std::string_view, const Json&,
                                             std::chrono::seconds timeout, std::stop_token stop) override {
    std::unique_lock hold(lock_);
    timeouts_.push_back(timeout);
    changed_.notify_all();
    changed_.wait_for(hold, stop, std::chrono::seconds(60), [] { return false; });
    if (stop.stop_requested()) ++stopped_;
    return common::Error{"no answer", notifications::kBotApiNetworkError};
  }
  // Waits until `count` calls have begun.
  bool wait_for_calls(std::size_t count) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return timeouts_.size() >= count; });
  }
  std::vector<std::chrono::seconds> timeouts() {
    const std::lock_guard hold(lock_);
    return timeouts_;
  }
  int stopped() {
    const std::lock_guard hold(lock_);
    return stopped_;
  }

 private:
  std::mutex lock_;
  std::condition_variable_any changed_;
  std::vector<std::chrono::seconds> timeouts_;
  int stopped_ = 0;
};

// Two hundred clients that send half a header and then nothing: a legitimate request beside them
// is answered at once, not after their time-outs, and they are still waiting when it is.
TEST(HttpLoadTest, ALegitimateRequestIsAnsweredBesideTwoHundredSlowClients) {
  panel_host::HttpLimits patient;
  patient.read_timeout = std::chrono::seconds(30);
  patient.request_deadline = std::chrono::seconds(60);
  DashboardFixture dashboard(patient);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawClient>(dashboard.port()));
    ASSERT_TRUE(slow.back()->write("GET /api/history HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Sess"));
  }
  const auto begun = steady_clock::now();
  const RawAnswer answer = dashboard.get("/api/history");
  // Far below the slow clients' 30 seconds; the benchmark shows the real figure.
  EXPECT_LT(steady_clock::now() - begun, std::chrono::seconds(10));
  EXPECT_EQ(answer.status(), 200) << answer.raw;
  // The slow clients are still connected: one of them finishes its header now and is answered.
  ASSERT_TRUE(slow.front()->write("ion-Token: " + dashboard.token() + "\r\n\r\n"));
  EXPECT_EQ(slow.front()->read_answer().status(), 200);
}

// Sixteen POSTs whose bodies never come whole hold no worker: the service gathers bodies itself,
// and a route runs only once its request is whole. A legitimate request beside them is answered
// at once, and a slow body that does come whole in the end is served as usual.
TEST(HttpLoadTest, BodiesThatNeverCompleteHoldNoWorker) {
  panel_host::HttpLimits patient;
  patient.read_timeout = std::chrono::seconds(30);
  patient.request_deadline = std::chrono::seconds(60);
  DashboardFixture dashboard(patient);
  ASSERT_EQ(dashboard.get("/api/status").status(), 200);
  const std::string body = common::dumps(Json{{"url", "https://example.com/slow"}});
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawClient>(dashboard.port()));
    const std::string bytes = dashboard.request_bytes({"POST", "/api/scan/url", {}, body});
    ASSERT_TRUE(slow.back()->write(bytes.substr(0, bytes.size() - 5)));
  }
  const auto begun = steady_clock::now();
  const RawAnswer status = dashboard.get("/api/status");
  // Far below the slow bodies' 30 seconds; the benchmark shows the real figure.
  EXPECT_LT(steady_clock::now() - begun, std::chrono::seconds(10));
  EXPECT_EQ(status.status(), 200) << status.raw;
  ASSERT_TRUE(slow.front()->write(body.substr(body.size() - 5)));
  const RawAnswer completed = slow.front()->read_answer();
  EXPECT_EQ(completed.status(), 200) << completed.raw;
  EXPECT_EQ(dashboard.get("/api/history").json()["history"].back()["target"], "https://example.com/slow");
}

// While one chat discovery waits, every other press is refused at once, and none of them holds
// up the status report.
TEST(HttpLoadTest, ASecondChatDiscoveryIsRefusedAtOnce) {
  const auto silent = std::make_shared<SilentBotApi>();
  DashboardFixture dashboard({}, true, silent, std::chrono::seconds(60));
  std::jthread first([&] { dashboard.post("/api/telegram/discover", Json{{"bot_token", kLoadBotToken}}); });
  ASSERT_TRUE(silent->wait_for_calls(1));
  const auto begun = steady_clock::now();
  std::vector<RawAnswer> refused(8);
  {
    std::vector<std::jthread> presses;
    for (RawAnswer& answer : refused) {
      presses.emplace_back([&dashboard, &answer] {
        answer = dashboard.post("/api/telegram/discover", Json{{"bot_token", kLoadBotToken}});
      });
    }
    EXPECT_EQ(dashboard.get("/api/status").status(), 200);
  }
  // Far below the waiting press's minute.
  EXPECT_LT(steady_clock::now() - begun, std::chrono::seconds(10));
  for (const RawAnswer& answer : refused) {
    EXPECT_EQ(answer.body,
              "{\"chat_id\": null, \"error\": \"Another chat discovery is still waiting for its message\"}")
        << answer.raw;
  }
  EXPECT_EQ(silent->timeouts().size(), 1u);
  dashboard.stop();
}

// A chat discovery that waits on a silent Bot API holds nothing else up, and the service's stop
// ends its call at once, though the press's budget is a minute.
TEST(HttpLoadTest, AChatDiscoveryWaitingOnTheBotApiHoldsNothingUpAndEndsOnAStop) {
  const auto silent = std::make_shared<SilentBotApi>();
  DashboardFixture dashboard({}, true, silent, std::chrono::seconds(60));
  RawAnswer pressed;
  std::jthread press([&] { pressed = dashboard.post("/api/telegram/discover", Json{{"bot_token", kLoadBotToken}}); });
  ASSERT_TRUE(silent->wait_for_calls(1));
  EXPECT_EQ(dashboard.get("/api/history").status(), 200);
  EXPECT_EQ(dashboard.post("/api/scan/url", Json{{"url", "https://example.com/"}}).status(), 200);

  const auto begun = steady_clock::now();
  dashboard.stop();
  EXPECT_LT(steady_clock::now() - begun, std::chrono::seconds(20));
  press.join();
  EXPECT_EQ(silent->stopped(), 1);
  // The request in hand was answered before the service ended.
  EXPECT_EQ(pressed.status(), 200) << pressed.raw;
}

// Each Bot API call of a press keeps within the press's budget, and a call that would run past it
// is ended then.
TEST(HttpLoadTest, EveryBotApiCallOfADiscoveryEndsWithinItsBudget) {
  const auto silent = std::make_shared<SilentBotApi>();
  DashboardFixture dashboard({}, true, silent, std::chrono::seconds(1));
  for (int press = 0; press < 2; ++press) {
    const auto begun = steady_clock::now();
    const RawAnswer answer = dashboard.post("/api/telegram/discover", Json{{"bot_token", kLoadBotToken}});
    EXPECT_LT(steady_clock::now() - begun, std::chrono::seconds(20)) << press;
    EXPECT_EQ(answer.status(), 200);
    EXPECT_TRUE(answer.json()["chat_id"].is_null());
    EXPECT_TRUE(answer.json().contains("code")) << answer.body;
  }
  EXPECT_EQ(silent->stopped(), 2);
  for (const std::chrono::seconds timeout : silent->timeouts()) EXPECT_LE(timeout, std::chrono::seconds(1));
}

// The two test buttons whose send waits on a server outside: how to set one up, hold its server,
// let it go, and what its presses are answered.
struct TestButton {
  const char* path;
  const char* refused;
  const char* sent;
  std::function<void(DashboardFixture&)> configure;
  std::function<void(DashboardFixture&)> hold;          // the sends from now on wait
  std::function<void(DashboardFixture&)> wait_sending;  // until the held send has begun
  std::function<void(DashboardFixture&)> release;
  std::function<std::size_t(DashboardFixture&)> sends;  // how many sends have begun
};

std::vector<TestButton> test_buttons() {
  return {
      {"/api/notifications/test", "{\"success\": false, \"message\": \"Another test e-mail is still being sent\"}",
       "{\"success\": true, \"message\": \"Test email sent to me@example.com\"}",
       [](DashboardFixture& dashboard) {
         dashboard.alerts_->set_config(
             notifications::NotificationConfig{true, "me@example.com", "127.0.0.1", 587, "bot@example.com", "secret"});
       },
       [](DashboardFixture& dashboard) { dashboard.mail_->hold = true; },
       [](DashboardFixture& dashboard) { dashboard.mail_->wait_until_sending(); },
       [](DashboardFixture& dashboard) { dashboard.mail_->release(); },
       [](DashboardFixture& dashboard) { return dashboard.mail_->messages().size(); }},
      {"/api/telegram/test", "{\"success\": false, \"message\": \"Another Telegram test message is still being sent\"}",
       "{\"success\": true, \"message\": \"Test message sent to chat 4242\"}",
       [](DashboardFixture& dashboard) {
         dashboard.alerts_->telegram().set_config(notifications::TelegramConfig{kLoadBotToken, "4242"});
       },
       [](DashboardFixture& dashboard) { dashboard.bot_api_->hold("sendMessage"); },
       [](DashboardFixture& dashboard) { dashboard.bot_api_->wait_for_calls("sendMessage", 1); },
       [](DashboardFixture& dashboard) { dashboard.bot_api_->release(); },
       [](DashboardFixture& dashboard) { return dashboard.bot_api_->calls_of("sendMessage").size(); }},
  };
}

// A test send whose server does not answer holds no worker, not even the only one: the status
// report, the other requests and the other button's send are served meanwhile, and every further
// press of the same button is refused at once. The stuck press is answered when its send ends,
// and a press after it is sent.
TEST(HttpLoadTest, AStuckTestSendHoldsNoWorkerAndFurtherPressesAreRefusedAtOnce) {
  const std::vector<TestButton> buttons = test_buttons();
  for (std::size_t held = 0; held < buttons.size(); ++held) {
    const TestButton& button = buttons[held];
    const TestButton& other = buttons[1 - held];
    panel_host::HttpLimits one_worker;
    one_worker.workers = 1;
    DashboardFixture dashboard(one_worker);
    other.configure(dashboard);
    button.configure(dashboard);
    button.hold(dashboard);
    RawAnswer first;
    std::jthread press([&] { first = dashboard.post_text(button.path, ""); });
    button.wait_sending(dashboard);
    const auto begun = steady_clock::now();
    std::vector<RawAnswer> refused(16);
    {
      std::vector<std::jthread> presses;
      for (RawAnswer& answer : refused) {
        presses.emplace_back([&dashboard, &answer, &button] { answer = dashboard.post_text(button.path, ""); });
      }
      EXPECT_EQ(dashboard.get("/api/status").status(), 200);
      EXPECT_EQ(dashboard.get("/api/history").status(), 200);
      EXPECT_EQ(dashboard.get("/api/telegram/config").status(), 200);
      EXPECT_EQ(dashboard.post_text(other.path, "").body, other.sent) << button.path;
    }
    // Far below any wait of a send; the benchmark shows the real figure.
    EXPECT_LT(steady_clock::now() - begun, std::chrono::seconds(10)) << button.path;
    for (const RawAnswer& answer : refused) EXPECT_EQ(answer.body, button.refused) << answer.raw;
    EXPECT_EQ(button.sends(dashboard), 1u) << button.path;

    button.release(dashboard);
    press.join();
    EXPECT_EQ(first.body, button.sent) << first.raw;
    EXPECT_EQ(dashboard.post_text(button.path, "").body, button.sent);
    EXPECT_EQ(button.sends(dashboard), 2u) << button.path;
  }
}

// The service's stop ends a stuck test send at once: nothing is left running after it, and the
// press gets no answer (its send told nothing of the server).
TEST(HttpLoadTest, AStopEndsAStuckTestSendUnanswered) {
  for (const TestButton& button : test_buttons()) {
    DashboardFixture dashboard;
    button.configure(dashboard);
    button.hold(dashboard);
    RawAnswer pressed;
    std::jthread press([&] { pressed = dashboard.post_text(button.path, ""); });
    button.wait_sending(dashboard);
    dashboard.stop();
    EXPECT_FALSE(dashboard.server_->routes_running()) << button.path;
    press.join();
    EXPECT_FALSE(pressed.answered) << pressed.raw;
    button.release(dashboard);
  }
}

// The status report's probes run beside the requests: once made, the report is answered without
// asking the container engine again, until it is old; then the old one is answered at once while
// a new one is made.
TEST(HttpLoadTest, StatusRequestsAnswerTheKeptReportAndRefreshItBeside) {
  DashboardFixture dashboard;
  const auto isolation = [](const RawAnswer& answer) { return answer.json()["layers"][3]["status"]; };
  EXPECT_EQ(isolation(dashboard.get("/api/status")), "inactive");
  const int first_probes = dashboard.world_.containers.ready_calls;
  EXPECT_GE(first_probes, 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(dashboard.get("/api/status").status(), 200);
  EXPECT_EQ(dashboard.world_.containers.ready_calls, first_probes);

  dashboard.world_.containers.make_ready();
  dashboard.world_.clock.advance(panel_host::kStatusMaxAgeSeconds + 1);
  EXPECT_EQ(isolation(dashboard.get("/api/status")), "inactive");
  EXPECT_TRUE(eventually([&] { return isolation(dashboard.get("/api/status")) == "active"; }));
}

}  // namespace
}  // namespace oxlan::testing
