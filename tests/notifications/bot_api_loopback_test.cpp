// The Bot API client against a loopback HTTPS stand-in: the request's form, error statuses and
// their reason phrases, replies of the wrong kind, no redirects, a token that never shows, and
// time-outs that bound the whole call.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <thread>

#include "notifications/bot_api.hpp"
#include "support/loopback_servers.hpp"
#include "support/test_support.hpp"

namespace oxlan::notifications {
namespace {

using oxlan::testing::LoopbackServer;

constexpr const char* kToken = "123456:SecretToken_x-1";

struct BotApiLoopbackFixture : ::testing::Test {
  oxlan::testing::TempDir folder;

  LoopbackServer start(const std::string& script) {
    const auto& certs = oxlan::testing::test_certificates();
    return LoopbackServer(
        "bot_api.py", {"--cert", certs.cert.string(), "--key", certs.key.string(), "--script",
                       folder.write("script.json", script).string(), "--log", (folder / "requests.jsonl").string()});
  }
  static CurlBotApi client(const LoopbackServer& server) {
    return CurlBotApi(
        BotApiEndpoint{"https://localhost:" + std::to_string(server.port()), oxlan::testing::test_certificates().ca});
  }
};

TEST_F(BotApiLoopbackFixture, PostsAsciiJsonAndDecodesTheReply) {
  const LoopbackServer server = start(R"({"sendMessage": [{"body": {"ok": false, "result": {"text": "caf\u00e9"}}}],
                                          "getMe": [{"body": null}]})");
  CurlBotApi api = client(server);
  const auto reply = api.call(kToken, "sendMessage", common::Json{{"text", "\U0001f534 alert"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((**reply)["result"]["text"], "caf\u00e9");
  const auto null_reply = api.call(kToken, "getMe", common::Json::object());
  ASSERT_TRUE(null_reply);
  EXPECT_FALSE(*null_reply);
  const auto requests = oxlan::testing::logged_requests(folder / "requests.jsonl");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(requests[0]["content_type"], "application/json");
  EXPECT_EQ(requests[0]["body"], "{\"text\": \"\\ud83d\\udd34 alert\"}");
  EXPECT_EQ(requests[1]["body"], "{}");
}

TEST_F(BotApiLoopbackFixture, FailuresCarryTheirKindAndNeverTheToken) {
  const std::string url = "https://localhost:1/bot" + std::string(kToken) + "/getMe";
  const LoopbackServer server = start(R"({"a": [{"status": 401, "body": {"ok": false}}],
      "b": [{"status": 403, "reason": "Forbidden by \u0007bot"}],
      "c": [{"status": 302, "location": ")" +
                                      url + R"("}],
      "d": [{"body": [1, 2]}], "e": [{"raw": "not json"}],
      "f": [{"status": 400, "reason": "Bad Request",
             "body": {"ok": false, "error_code": 400, "description": "Bad Request: message is too long"}}],
      "g": [{"status": 429, "reason": "Too Many Requests",
             "body": {"ok": false, "description": "retry \u001bafter 5 for )" +
                                      std::string(kToken) + R"("}}]})");
  CurlBotApi api = client(server);
  const struct {
    const char* method;
    common::ErrorCode code;
    std::string message;
  } cases[] = {
      {"a", HttpStatus{401}, "HTTP Error 401: Unauthorized"},
      {"b", HttpStatus{403}, "HTTP Error 403: Forbidden by bot"},
      {"c", HttpStatus{302}, "HTTP Error 302: Found"},  // a redirect is not followed: the token would travel on
      {"d", kBotApiWrongKind, "expected a JSON object in the reply, got array"},
      {"e", kBotApiBadReply, ""},
      // The API's description of a refusal says what the status does not.
      {"f", HttpStatus{400}, "HTTP Error 400: Bad Request: message is too long"},
      {"g", HttpStatus{429}, "HTTP Error 429: Too Many Requests: retry after 5 for <token>"},
  };
  for (const auto& c : cases) {
    const auto reply = api.call(kToken, c.method, common::Json::object());
    ASSERT_FALSE(reply) << c.method;
    EXPECT_EQ(reply.error_code(), c.code) << c.method;
    if (!c.message.empty()) {
      EXPECT_EQ(reply.error(), c.message);
    }
    EXPECT_EQ(reply.error().find("SecretToken"), std::string::npos);
  }
  EXPECT_EQ(oxlan::testing::logged_requests(folder / "requests.jsonl").size(), std::size(cases));
  // Nobody listens there: a network failure, also without the token.
  CurlBotApi nowhere(BotApiEndpoint{"https://localhost:1", oxlan::testing::test_certificates().ca});
  const auto refused = nowhere.call(kToken, "getMe", common::Json::object(), std::chrono::seconds(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_code(), kBotApiNetworkError);
  EXPECT_EQ(refused.error().find("SecretToken"), std::string::npos);
}

TEST_F(BotApiLoopbackFixture, MalformedTokensAndMethodsAreNeverSent) {
  const LoopbackServer server = start("{}");
  CurlBotApi api = client(server);
  for (const auto& [token, method] : {std::pair{"x", "getMe"}, std::pair{"1:a/../../x", "getMe"},
                                      std::pair{"1:a?b", "getMe"}, std::pair{kToken, "get/Me"}}) {
    const auto reply = api.call(token, method, common::Json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error_code(), kBotApiRefused);
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "requests.jsonl"));
}

TEST_F(BotApiLoopbackFixture, SilentServerTimesOutAndAStopEndsALongPoll) {
  const LoopbackServer server = start(R"({"getUpdates": [{"hang": true}]})");
  CurlBotApi api = client(server);
  const auto slow = api.call(kToken, "getUpdates", common::Json::object(), std::chrono::seconds(1));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error_code(), kBotApiNetworkError);
  std::stop_source stop;
  std::jthread stopper([&] {
    oxlan::testing::wait_for_file(folder / "requests.jsonl");
    while (oxlan::testing::logged_requests(folder / "requests.jsonl").size() < 2) std::this_thread::yield();
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto stopped =
      api.call(kToken, "getUpdates", common::Json::object(), std::chrono::seconds(40), stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// The time-out bounds the whole call, not each wait for a byte: a reply that keeps coming a byte
// at a time but would end after it fails the call, and one that ends within it is read whole.
TEST_F(BotApiLoopbackFixture, ATimeOutBoundsTheWholeCallHoweverItsBytesCome) {
  const LoopbackServer server = start(R"({"sendMessage": [{"trickle": 6, "body": {"ok": true, "result": {}}}],
                                          "getMe": [{"trickle": 1, "body": {"ok": true, "result": {}}}]})");
  CurlBotApi api = client(server);
  const auto dripped = api.call(kToken, "sendMessage", common::Json::object(), std::chrono::seconds(4));
  ASSERT_FALSE(dripped);
  EXPECT_EQ(dripped.error_code(), kBotApiNetworkError);
  EXPECT_NE(dripped.error().find("timed out"), std::string::npos) << dripped.error();
  const auto slow_but_whole = api.call(kToken, "getMe", common::Json::object(), std::chrono::seconds(30));
  ASSERT_TRUE(slow_but_whole) << slow_but_whole.error();
  EXPECT_EQ((**slow_but_whole)["ok"], true);
}

// The stand-in refuses a message as the Bot API does: beyond 4,096 UTF-16 code units of the text
// once its HTML is parsed, with the API's reply.
TEST_F(BotApiLoopbackFixture, TheStandInRefusesTooLongMessagesAsTheApiDoes) {
  const LoopbackServer server = start("{}");
  CurlBotApi api = client(server);
  const auto message = [](const std::string& text) {
    return common::Json{{"chat_id", "42"}, {"text", text}, {"parse_mode", "HTML"}};
  };
  // 4,096 once parsed: the tags and the escapes count as what they show.
  std::string fits = "<b>&amp;</b>";
  for (std::size_t i = 0; i < 4094; ++i) fits += "&amp;";
  fits += "\xc3\xa9";
  EXPECT_TRUE(api.call(kToken, "sendMessage", message(fits)));
  const auto refused = api.call(kToken, "sendMessage", message(fits + "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_code(), HttpStatus{400});
  EXPECT_EQ(refused.error(), "HTTP Error 400: Bad Request: message is too long");
  // Outside the Basic Multilingual Plane a character counts twice.
  std::string wide;
  for (int i = 0; i < 2049; ++i) wide += "\U0001f534";
  EXPECT_FALSE(api.call(kToken, "editMessageText", message(wide)));
}

}  // namespace
}  // namespace oxlan::notifications
