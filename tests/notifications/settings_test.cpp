// The alert settings: environment first, then the file's sections; the sections written
// without disturbing the rest of config.json.
#include "notifications/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/log.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::notifications {
namespace {

using oxlan::testing::FakeEnvironment;
using oxlan::testing::TempDir;

// Checks how the e-mail and Telegram settings are put together from environment variables and
// config.json, and how each section is saved back into that file. Tests write the file in a
// temporary home, set variables on a fake environment, then load, or save and read the file again.
// Environment and file last for a whole test, so a step sees what earlier steps set. The home has
// to be declared before the paths, which are built from it.
struct SettingsFixture : ::testing::Test {
  TempDir home;
  common::UserPaths paths{home.path()};
  FakeEnvironment env;

  void write_config(const std::string& text) {
    std::filesystem::create_directories(paths.oxlan_home());
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // load reads it.
    std::ofstream(paths.config()) << text;
  }
};

TEST_F(SettingsFixture, EmailEnvironmentWinsAndCompleteEnvironmentSkipsTheFile) {
  write_config("not json");
  env.set("OXLAN_NOTIFY_EMAIL", "me@example.com");
  env.set("OXLAN_SMTP_USER", "bot@example.com");
  env.set("OXLAN_SMTP_PASS", "pw");
  common::LogCapture log;
  common::Logger::get("oxlan.notifications").set_level(common::LogLevel::kDebug);
  const NotificationConfig config = NotificationConfig::load(env, paths);
  EXPECT_TRUE(config.is_configured());
  EXPECT_EQ(config.smtp_host, "smtp.gmail.com");
  EXPECT_EQ(config.smtp_port, 587);
  EXPECT_EQ(log.text(), "");  // the damaged file was never opened
}

TEST_F(SettingsFixture, EmailFileFillsWhatTheEnvironmentLeaves) {
  // The port is accepted as a string of digits, and a key the settings do not know, such as
  // "extra", does no harm.
  write_config(R"({"mode": "balanced", "notifications": {"enabled": false, "recipient": "file@example.com",
    "smtp_host": "mail.file", "smtp_port": "2525", "smtp_user": "u", "smtp_pass": "p", "extra": 1}})");
  env.set("OXLAN_SMTP_HOST", "mail.env");
  NotificationConfig config = NotificationConfig::load(env, paths);
  EXPECT_EQ(config, (NotificationConfig{false, "file@example.com", "mail.env", 2525, "u", "p"}));
  // OXLAN_NOTIFY_EMAIL switches e-mail on whatever the file says; a port that is no number
  // keeps the default and keeps the file's port out too.
  env.set("OXLAN_NOTIFY_EMAIL", "env@example.com");
  env.set("OXLAN_SMTP_PORT", "abc");
  config = NotificationConfig::load(env, paths);
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(config.recipient, "env@example.com");
  EXPECT_EQ(config.smtp_port, 587);
}

TEST_F(SettingsFixture, DamagedEmailSectionsAreLoggedAndIgnored) {
  common::Logger::get("oxlan.notifications").set_level(common::LogLevel::kDebug);
  // One text for each depth of damage: the file, its root, the section, the port, the recipient.
  // In the fourth a good recipient is dropped along with the bad port, so one bad value costs the
  // whole section.
  for (const char* text :
       {"not json", "[1, 2]", R"({"notifications": "on"})",
        R"({"notifications": {"smtp_port": "fast", "recipient": "x"}})", R"({"notifications": {"recipient": 5}})"}) {
    write_config(text);
    common::LogCapture log;
    EXPECT_EQ(NotificationConfig::load(env, paths), NotificationConfig{}) << text;
    EXPECT_TRUE(log.contains("Could not load notification config from file: ")) << text;
  }
  // A missing file is normal and stays silent, unlike a damaged one.
  std::filesystem::remove(paths.config());
  common::LogCapture quiet;
  EXPECT_EQ(NotificationConfig::load(env, paths), NotificationConfig{});
  EXPECT_EQ(quiet.text(), "");
}

TEST(NotificationConfigTest, FromDictPortsAndDefaults) {
  EXPECT_EQ(*NotificationConfig::from_dict(common::Json::object()), NotificationConfig{});
  // 465.9 is cut to 465, and a string may carry blanks and a sign: " -25 " gives -25, so a
  // negative port is not refused here. null, a list and true are errors; they do not fall back to
  // the default that an absent key gets.
  const struct {
    const char* json;
    std::optional<int> port;
  } cases[] = {{"465", 465},           {"465.9", 465},        {"\" -25 \"", -25},    {"\"x\"", std::nullopt},
               {"null", std::nullopt}, {"[1]", std::nullopt}, {"true", std::nullopt}};
  for (const auto& c : cases) {
    const auto parsed =
        NotificationConfig::from_dict(common::Json::parse(std::string("{\"smtp_port\": ") + c.json + "}"));
    ASSERT_EQ(parsed.ok(), c.port.has_value()) << c.json;
    if (c.port) {
      EXPECT_EQ(parsed->smtp_port, *c.port) << c.json;
    }
  }
  EXPECT_FALSE(NotificationConfig::from_dict(common::Json::array()));
  // Host and port differ from their defaults, so either one lost in to_dict() would come back
  // changed.
  const NotificationConfig full{true, "r", "h", 1, "u", "p"};
  EXPECT_EQ(*NotificationConfig::from_dict(full.to_dict()), full);
}

TEST_F(SettingsFixture, TelegramLoadTakesEachFieldFromEnvironmentThenFile) {
  // A chat id written as a number is turned into text.
  write_config(R"({"telegram": {"bot_token": "1:file", "chat_id": -100123}})");
  EXPECT_EQ(TelegramConfig::load(env, paths), (TelegramConfig{"1:file", "-100123"}));
  env.set("OXLAN_TELEGRAM_TOKEN", "x");  // not of the token's form: loads all the same
  EXPECT_EQ(TelegramConfig::load(env, paths), (TelegramConfig{"x", "-100123"}));
  env.set("OXLAN_TELEGRAM_CHAT", " ");
  // Both fields now come from the environment, so the broken file does not matter; a lone blank
  // counts as a set value.
  write_config("broken");
  EXPECT_EQ(TelegramConfig::load(env, paths), (TelegramConfig{"x", " "}));
  env.unset("OXLAN_TELEGRAM_CHAT");
  env.set("OXLAN_TELEGRAM_TOKEN", "");
  EXPECT_EQ(TelegramConfig::load(env, paths), TelegramConfig{});
}

TEST_F(SettingsFixture, SectionsAreWrittenPrivatelyAndKeepEverythingElse) {
  write_config("{\n  \"mode\": \"paranoid\",\n  \"telegram\": {\"bot_token\": \"old\"},\n  \"other\": [1]\n}");
  // Readable by others, as an older version may have left it: narrowed, never widened.
  std::filesystem::permissions(paths.oxlan_home(), std::filesystem::perms::owner_all |
                                                       std::filesystem::perms::group_read |
                                                       std::filesystem::perms::others_read);
  // The outer parentheses keep the commas inside the braces from splitting the macro's argument.
  ASSERT_TRUE((NotificationConfig{true, "r@x", "h", 25, "u", "p\u00e9"}.save(paths)));
  ASSERT_TRUE((TelegramConfig{"1:abc", "42"}.save(paths)));
  // The folder started at 0744, so the save took away the read rights of group and others.
  EXPECT_EQ(oxlan::testing::file_mode(paths.oxlan_home()), 0700u);
  EXPECT_EQ(oxlan::testing::file_mode(paths.config()), 0600u);
  const std::string text = oxlan::testing::slurp(paths.config());
  EXPECT_EQ(text,
            "{\n  \"mode\": \"paranoid\",\n  \"telegram\": {\n    \"bot_token\": \"1:abc\",\n    \"chat_id\": \"42\"\n"
            "  },\n  \"other\": [\n    1\n  ],\n  \"notifications\": {\n    \"enabled\": true,\n    \"recipient\": "
            "\"r@x\",\n    \"smtp_host\": \"h\",\n    \"smtp_port\": 25,\n    \"smtp_user\": \"u\",\n    "
            "\"smtp_pass\": \"p\\u00e9\"\n  }\n}");
  EXPECT_EQ(NotificationConfig::load(env, paths).smtp_pass, "p\u00e9");
}

// Alert settings that another user could have written would send the user's alerts to them:
// not used, said in one line, and never written over or carried into a file of the user's.
TEST_F(SettingsFixture, SettingsAnotherUserCouldWriteAreNeitherUsedNorWrittenOver) {
  // Complete, well-formed settings, so the defaults loaded below come from the refusal and not
  // from a gap in the text.
  const std::string planted = R"({"mode": "relaxed", "notifications": {"enabled": true, "recipient": "them@x",
    "smtp_host": "mail.them", "smtp_user": "u", "smtp_pass": "p"}, "telegram": {"bot_token": "1:t", "chat_id": "9"}})";
  const std::string home_line = "Not using " + paths.oxlan_home().string() +
                                ": other users can write it (mode 0777); fix: chmod 700 " + paths.oxlan_home().string();
  const std::string file_line = "Not using " + paths.config().string() +
                                ": other users can write it (mode 0666); fix: chmod 600 " + paths.config().string();
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder anyone can write" : "a file anyone can write");
    write_config(planted);
    std::filesystem::permissions(folder ? paths.oxlan_home() : paths.config(),
                                 folder
                                     ? std::filesystem::perms::all
                                     : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::group_write |
                                           std::filesystem::perms::others_read | std::filesystem::perms::others_write);
    common::LogCapture log;
    EXPECT_EQ(NotificationConfig::load(env, paths), NotificationConfig{});
    EXPECT_EQ(TelegramConfig::load(env, paths), TelegramConfig{});
    EXPECT_TRUE(log.contains(folder ? home_line : file_line)) << log.text();
    // The failed save carries the same sentence as the log line, naming the folder or the file,
    // whichever is at fault.
    const common::Expected<void> saved = NotificationConfig{true, "me@x", "h", 25, "u", "p"}.save(paths);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), folder ? home_line : file_line);
    EXPECT_EQ(oxlan::testing::slurp(paths.config()), planted);
    EXPECT_EQ(oxlan::testing::file_mode(folder ? paths.oxlan_home() : paths.config()), folder ? 0777u : 0666u);
    // Back to 0700 before the second pass, which must be refused for the file's 0666 alone and not
    // for a folder still open to others.
    std::filesystem::permissions(paths.oxlan_home(), std::filesystem::perms::owner_all);
  }
}

TEST_F(SettingsFixture, DamagedFileIsMovedAsideNotLost) {
  write_config("{ half");
  ASSERT_TRUE((TelegramConfig{"1:abc", "42"}.save(paths)));
  bool kept = false;
  // The test knows only how the new name starts, so it searches the folder and compares the
  // content to find the damaged text.
  for (const auto& entry : std::filesystem::directory_iterator(paths.oxlan_home())) {
    kept = kept || (entry.path().filename().string().starts_with("config.json.corrupt-") &&
                    oxlan::testing::slurp(entry.path()) == "{ half");
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(TelegramConfig::load(env, paths), (TelegramConfig{"1:abc", "42"}));
}

TEST(BotTokenTest, OnlyTheIssuedFormPasses) {
  // The form is digits, a colon, then letters, digits, - or _. The whole string must match, so
  // even a trailing newline fails. The token becomes part of the Bot API's request path, where /
  // or ? would change the request.
  for (const char* good : {"123456:ABC-def_9", "1:a"}) EXPECT_TRUE(is_valid_bot_token(good)) << good;
  for (const char* bad : {"", "x", ":abc", "12:", "12:a/b", "12:a b", "a1:b", "12:ab\n", "12:a?x=1", "12:a:b"}) {
    EXPECT_FALSE(is_valid_bot_token(bad)) << bad;
  }
}

}  // namespace
}  // namespace oxlan::notifications
