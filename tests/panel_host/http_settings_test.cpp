// The e-mail and Telegram settings routes against the in-process mail and Bot API stand-ins.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>

#include "http_fixture.hpp"
#include "panel_host/settings_routes.hpp"

namespace oxlan::testing {
namespace {

using common::Json;
using notifications::testing::bot_ok;

Json stored_settings(DashboardFixture& dashboard) {
  return common::parse_json(slurp(dashboard.context_->paths.config())).value_or(Json::object());
}

// Writes the file without going through a route, so no route's checks apply. The folder is made
// first because a file stream does not create one, and the unnamed stream closes at the end of its
// statement, so the text is complete for the next reader.
void store_settings(DashboardFixture& dashboard, const Json& settings) {
  std::filesystem::create_directories(dashboard.context_->paths.oxlan_home());
  std::ofstream(dashboard.context_->paths.config()) << common::dumps(settings);
}

// The account is the pair of server and user. The tests below change one or keep both to see
// whether the stored password may stay.
const Json kStoredMail = Json{{"notifications",
                               {{"enabled", true},
                                {"recipient", "me@example.com"},
                                {"smtp_host", "smtp.example.com"},
                                {"smtp_port", 587},
                                {"smtp_user", "me@example.com"},
                                {"smtp_pass", "old-secret"}}}};

TEST(HttpSettingsTest, EmailSettingsNeverShowThePasswordAndKeepItOnlyForItsAccount) {
  DashboardFixture dashboard;
  store_settings(dashboard, kStoredMail);
  const RawAnswer shown = dashboard.get("/api/notifications/config");
  // The whole body is compared, so a password key would fail the test even with an empty or masked
  // value.
  EXPECT_EQ(shown.body,
            "{\"enabled\": true, \"recipient\": \"me@example.com\", \"smtp_host\": \"smtp.example.com\", "
            "\"smtp_port\": 587, \"smtp_user\": \"me@example.com\"}");

  // Same account, no password: the stored one stays, in the file and in the running manager.
  EXPECT_EQ(dashboard
                .post("/api/notifications/config", Json{{"enabled", true},
                                                        {"recipient", "other@example.com"},
                                                        {"smtp_host", "smtp.example.com"},
                                                        {"smtp_port", "25"},
                                                        {"smtp_user", "me@example.com"},
                                                        {"smtp_pass", nullptr}})
                .body,
            "{\"saved\": true}");
  Json mail = stored_settings(dashboard)["notifications"];
  EXPECT_EQ(mail["smtp_pass"], "old-secret");
  EXPECT_EQ(mail["smtp_port"], 25);
  EXPECT_EQ(mail["recipient"], "other@example.com");
  // The manager is checked apart from the file: had the route handed it the request as it came, it
  // would now be without a password.
  EXPECT_EQ(dashboard.alerts_->config().smtp_pass, "old-secret");
  EXPECT_EQ(dashboard.alerts_->config().recipient, "other@example.com");

  // Another server or user without the password is refused; with it, saved.
  const Json elsewhere{
      {"enabled", true}, {"recipient", "a@b.c"}, {"smtp_host", "evil.example"}, {"smtp_user", "me@example.com"}};
  // Only the server differs here. If the stored password were kept, it would go to whatever host
  // the request names.
  const RawAnswer refused = dashboard.post("/api/notifications/config", elsewhere);
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(error_of(refused), "Changing the SMTP server or user needs the password again");
  Json with_password = elsewhere;
  with_password["smtp_pass"] = "new-secret";
  EXPECT_EQ(dashboard.post("/api/notifications/config", with_password).status(), 200);
  EXPECT_EQ(stored_settings(dashboard)["notifications"]["smtp_pass"], "new-secret");
  // The first save stored port 25 and this request names none, so 587 is the default and not a
  // value carried over.
  EXPECT_EQ(stored_settings(dashboard)["notifications"]["smtp_port"], 587);
}

TEST(HttpSettingsTest, EmailSettingsOfTheWrongKindAreRefusedAndNothingIsSaved) {
  DashboardFixture dashboard;
  store_settings(dashboard, kStoredMail);
  // The raw text is kept, not the parsed settings, so even a rewrite that changed only the layout
  // would be noticed.
  const std::string before = slurp(dashboard.context_->paths.config());
  struct Case {
    std::string body;
    std::string error;
  };
  // Ports are tried just below the range, above it and as text that is no number. Text as such is
  // allowed: the test before this one saves "25".
  const std::vector<Case> cases = {
      {"{\"enabled\": \"yes\"}", "'enabled' must be true or false"},
      {"{\"recipient\": 5}", "'recipient' must be a string"},
      {"{\"smtp_port\": \"abc\"}", "'smtp_port' must be a port number from 1 to 65535"},
      {"{\"smtp_port\": 0}", "'smtp_port' must be a port number from 1 to 65535"},
      {"{\"smtp_port\": 70000}", "'smtp_port' must be a port number from 1 to 65535"},
      {"[]", "Request body must be a JSON object, not array"},
      {"not json", "Invalid JSON"},
  };
  for (const Case& c : cases) {
    const RawAnswer answer = dashboard.post_text("/api/notifications/config", c.body);
    EXPECT_EQ(answer.status(), 400) << c.body;
    EXPECT_EQ(error_of(answer), c.error) << c.body;
  }
  EXPECT_EQ(slurp(dashboard.context_->paths.config()), before);
}

TEST(HttpSettingsTest, SecretsFromTheEnvironmentAreUsedButNeverWritten) {
  DashboardFixture dashboard;
  // The three variables give a password, the user it belongs to and a bot token. The e-mail
  // request names the same user and no password.
  dashboard.world_.environment.set("OXLAN_SMTP_PASS", "env-secret");
  dashboard.world_.environment.set("OXLAN_SMTP_USER", "u@b.c");
  dashboard.world_.environment.set("OXLAN_TELEGRAM_TOKEN", "123456789:AAEnvironmentTokenEnvironmentToken12");
  EXPECT_EQ(
      dashboard
          .post("/api/notifications/config", Json{{"enabled", true}, {"recipient", "a@b.c"}, {"smtp_user", "u@b.c"}})
          .status(),
      200);
  // A token of blanks counts as none, so the one from the environment is to be used.
  EXPECT_EQ(dashboard.post("/api/telegram/config", Json{{"bot_token", "  "}, {"chat_id", "42"}}).status(), 200);
  const std::string file = slurp(dashboard.context_->paths.config());
  // The secrets are searched for in the raw text of the file, so it does not matter under which
  // key one might have been written. For the token a part of it is enough to match.
  EXPECT_EQ(file.find("env-secret"), std::string::npos) << file;
  EXPECT_EQ(file.find("AAEnvironmentToken"), std::string::npos) << file;
  // The manager must hold the secrets that the file lacks, or sending would stop working after a
  // save.
  EXPECT_EQ(dashboard.alerts_->config().smtp_pass, "env-secret");
  EXPECT_EQ(dashboard.alerts_->telegram().config().bot_token, "123456789:AAEnvironmentTokenEnvironmentToken12");
  EXPECT_EQ(dashboard.alerts_->telegram().config().chat_id, "42");
  // Only the owner may read or write the file, since it can hold a password and a bot token.
  EXPECT_EQ(file_mode(dashboard.context_->paths.config()), 0600u);
}

TEST(HttpSettingsTest, TelegramSettingsMaskTheTokenAndCheckTheirForm) {
  DashboardFixture dashboard;
  EXPECT_EQ(dashboard.get("/api/telegram/config").body, "{\"chat_id\": \"\", \"bot_token_masked\": \"\"}");
  // A chat id stored as a number is shown as text. The ten-character token gets an empty mask, as
  // four characters from each end would show eight of its ten.
  store_settings(dashboard, Json{{"telegram", {{"bot_token", "1234567890"}, {"chat_id", 77}}}});
  EXPECT_EQ(dashboard.get("/api/telegram/config").body, "{\"chat_id\": \"77\", \"bot_token_masked\": \"\"}");

  const std::string token = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";
  // The blanks around the token must be gone before its form is checked and before it is stored,
  // as the comparison with the bare token below confirms.
  EXPECT_EQ(dashboard.post("/api/telegram/config", Json{{"bot_token", " " + token + " "}, {"chat_id", "@my_channel"}})
                .status(),
            200);
  EXPECT_EQ(dashboard.get("/api/telegram/config").body,
            "{\"chat_id\": \"@my_channel\", \"bot_token_masked\": \"1234***Dsaw\"}");
  // No token: the stored one stays; no chat id: it is cleared.
  EXPECT_EQ(dashboard.post("/api/telegram/config", Json::object()).status(), 200);
  EXPECT_EQ(stored_settings(dashboard)["telegram"], (Json{{"bot_token", token}, {"chat_id", ""}}));

  struct Case {
    Json body;
    std::string error;
  };
  // The number 42 is refused although the same digits as text are a valid id: requests must send
  // text, while a number already in the file is still read.
  const std::vector<Case> cases = {
      {Json{{"bot_token", "not-a-token"}}, "Invalid bot token: it looks like 123456789:ABCdef... (from @BotFather)"},
      {Json{{"chat_id", "my chat"}}, "Invalid chat ID: a number such as 123456789, or @channelname"},
      {Json{{"chat_id", "@"}}, "Invalid chat ID: a number such as 123456789, or @channelname"},
      {Json{{"chat_id", 42}}, "'chat_id' must be a string, not number"},
      {Json(nullptr), "Request body must be a JSON object"},
  };
  for (const Case& c : cases) {
    const RawAnswer answer = dashboard.post("/api/telegram/config", c.body);
    EXPECT_EQ(answer.status(), 400) << c.body.dump();
    EXPECT_EQ(error_of(answer), c.error) << c.body.dump();
  }
  // The refused requests must leave the stored token alone.
  EXPECT_EQ(stored_settings(dashboard)["telegram"]["bot_token"], token);
  // The last id is the greatest signed 64-bit number, the upper end of what is accepted.
  for (const char* id : {"-1001234567890", "42", "@abc_123", "9223372036854775807"}) {
    EXPECT_TRUE(panel_host::is_valid_chat_id(id)) << id;
  }
  // The value ending in 808 is one above that limit. Two others would fit an unsigned 64-bit
  // number and must still be refused, so parsing as unsigned would not do. Zero, a lone minus sign
  // and a hyphen in a channel name are refused too.
  for (const char* id : {"", "-", "4 2", "@a-b", "12345678901234567890", "18446744073709551615", "99999999999999999999",
                         "9223372036854775808", "0"}) {
    EXPECT_FALSE(panel_host::is_valid_chat_id(id)) << id;
  }
}

TEST(HttpSettingsTest, TestSendsAnswerTheChannelsOwnWords) {
  DashboardFixture dashboard;
  // The body is not JSON, yet the answer is about the missing settings: this route does not depend
  // on what is sent to it.
  EXPECT_EQ(dashboard.send({"POST", "/api/notifications/test", {}, std::string("{{{")}).body,
            "{\"success\": false, \"message\": \"Notification not configured (missing recipient, SMTP user, or "
            "password)\"}");
  EXPECT_EQ(dashboard.post_text("/api/telegram/test", "").body,
            "{\"success\": false, \"message\": \"Telegram not configured (missing bot token or chat ID)\"}");

  // The manager is configured directly and the file is left alone, so the test send has to use the
  // manager's settings.
  dashboard.alerts_->set_config(
      notifications::NotificationConfig{true, "to@example.com", "smtp.example.com", 587, "from@example.com", "pw"});
  const RawAnswer sent = dashboard.post_text("/api/notifications/test", "");
  EXPECT_EQ(sent.json()["success"], true) << sent.body;
  EXPECT_EQ(sent.json()["message"], "Test email sent to to@example.com");
  EXPECT_EQ(dashboard.mail_->sent.size(), 1u);
}

TEST(HttpSettingsTest, ChatDiscoveryHandsOutACodeAndFindsTheChatThatSendsIt) {
  DashboardFixture dashboard({}, false);
  EXPECT_EQ(dashboard.post("/api/telegram/discover", Json{{"bot_token", "   "}}).body,
            "{\"chat_id\": null, \"error\": \"No bot token provided\"}");
  EXPECT_EQ(dashboard.post("/api/telegram/discover", Json::object()).body,
            "{\"chat_id\": null, \"error\": \"No bot token provided\"}");
  // Without a token there is nobody to ask, so both requests must be answered without a call to
  // the Bot API.
  EXPECT_TRUE(dashboard.bot_api_->calls().empty());

  const std::string token = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";
  // What the bot holds when the code is made never counts, even when it comes again; after it, a
  // stranger without the code, then the user with it.
  dashboard.bot_api_->answer(
      "getUpdates",
      bot_ok(Json::array({Json{{"update_id", 40}, {"message", {{"chat", {{"id", 666}}}, {"text", "hi"}}}}})));
  // The first press finds no chat. It notes what the bot already holds and hands out a code for
  // the user to send to the bot.
  const RawAnswer first = dashboard.post("/api/telegram/discover", Json{{"bot_token", token}});
  ASSERT_EQ(first.status(), 200);
  EXPECT_TRUE(first.json()["chat_id"].is_null());
  const std::string code = first.json()["code"].get<std::string>();
  EXPECT_EQ(code.size(), 14u);
  // This answer can be set only now, because it contains the code just handed out. The code stands
  // inside a longer text, so a message need not consist of the code alone.
  dashboard.bot_api_->answer(
      "getUpdates",
      bot_ok(
          Json::array({Json{{"update_id", 41}, {"message", {{"chat", {{"id", 13}}}, {"text", "guess"}}}},
                       Json{{"update_id", 42}, {"message", {{"chat", {{"id", 12345}}}, {"text", "code " + code}}}}})));
  const RawAnswer found = dashboard.post("/api/telegram/discover", Json{{"bot_token", token}});
  // The chat id arrives as a number and is answered as text, the form the settings route accepts.
  EXPECT_EQ(found.body, "{\"chat_id\": \"12345\"}");
  const std::vector<notifications::testing::BotCall> polls = dashboard.bot_api_->calls_of("getUpdates");
  ASSERT_GE(polls.size(), 2u);
  // An offset of -1 asks the Bot API for just the latest update, which is enough to learn where
  // the old messages end.
  EXPECT_EQ(polls[0].payload["offset"], -1);
  // The newest old update was 40, so the search begins at 40 + 1 and the message from chat 666 is
  // left behind.
  EXPECT_EQ(polls[1].payload["offset"], 41);

  // The code was used up: the next press starts over with a new one.
  const RawAnswer again = dashboard.post("/api/telegram/discover", Json{{"bot_token", token}});
  EXPECT_NE(again.json()["code"], code);
  // Even a body that does not parse gets an answer with a null chat_id, so the page can read it
  // like the others.
  EXPECT_EQ(dashboard.post_text("/api/telegram/discover", "[").json()["chat_id"], nullptr);
}

TEST(HttpSettingsTest, ImpossibleIdsFromTheBotApiNeitherOverflowNorComeBack) {
  DashboardFixture dashboard;
  const std::string token = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The only update has the greatest possible id. Adding one to it for the next offset would
  // overflow a signed 64-bit number.
  dashboard.bot_api_->answer("getUpdates", bot_ok(Json::array({Json{{"update_id", kMax}}})));
  const RawAnswer first = dashboard.post("/api/telegram/discover", Json{{"bot_token", token}});
  ASSERT_EQ(first.status(), 200);
  const std::string code = first.json()["code"].get<std::string>();
  // Both ids are taken as Json so that a case can pass a number too large for a signed integer, or
  // text in place of a number.
  const auto with_code = [&](const Json& update_id, const Json& chat) {
    return Json{{"update_id", update_id}, {"message", {{"chat", {{"id", chat}}}, {"text", code}}}};
  };
  // All three messages carry the right code, so only their ids can rule them out: the first has
  // the impossible update id, the second a chat id beyond the signed 64-bit range, the third a
  // chat id that is twenty digits of text.
  dashboard.bot_api_->answer(
      "getUpdates", bot_ok(Json::array({with_code(kMax, 12345), with_code(5, std::numeric_limits<std::uint64_t>::max()),
                                        with_code(6, "99999999999999999999")})));
  // Pressing several times shows that the unusable updates are passed over for good and do not
  // turn into a chat on a later poll.
  for (int press = 0; press < 3; ++press) {
    const RawAnswer found = dashboard.post("/api/telegram/discover", Json{{"bot_token", token}});
    EXPECT_EQ(found.json()["chat_id"], nullptr) << found.body;
  }
  const std::vector<notifications::testing::BotCall> polls = dashboard.bot_api_->calls_of("getUpdates");
  ASSERT_GE(polls.size(), 3u);
  // The first poll offered no usable id to count from, so the search starts at 0.
  EXPECT_EQ(polls[1].payload["offset"], 0);
  // The usable update ids are 5 and 6, hence 6 + 1 = 7. Their chats were useless, but the updates
  // themselves must still be stepped over.
  EXPECT_EQ(polls.back().payload["offset"], 7) << "past every usable id, and no further";
}

TEST(HttpSettingsTest, ChatDiscoveryWithoutTheCodeGivesUpAfterItsTime) {
  DashboardFixture dashboard;
  const std::string token = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";
  const RawAnswer first = dashboard.post("/api/telegram/discover", Json{{"bot_token", token}});
  // The wait is measured on the fixture's clock, the one the code under test has to wait by.
  const double before = dashboard.world_.clock.monotonic();
  const RawAnswer waited = dashboard.post("/api/telegram/discover", Json{{"bot_token", token}});
  // The same code comes back after a fruitless wait, so a user who was too slow can still send it
  // and press again. A code is replaced once it has been used, not when time runs out.
  EXPECT_EQ(waited.body, "{\"chat_id\": null, \"code\": " + common::dumps(first.json()["code"]) + "}");
  EXPECT_GE(dashboard.world_.clock.monotonic() - before, 10.0);
}

}  // namespace
}  // namespace oxlan::testing
