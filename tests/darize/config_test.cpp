#include "darize_engine/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::file_mode;
using oxlan::testing::ScopedEnv;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;

constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"mode\": \"balanced\",\n"
    "  \"openclaw_path\": null,\n"
    "  \"auto_update_threats\": true,\n"
    "  \"join_community_colony\": true,\n"
    "  \"max_memory_mb\": 512,\n"
    "  \"max_timeout_seconds\": 300,\n"
    "  \"allowed_domains\": [],\n"
    "  \"show_notifications\": true,\n"
    "  \"first_run_complete\": false,\n"
    "  \"version\": \"0.4.0\"\n"
    "}";

// ~/.oxlan below `home` as the programs make it (owner only): settings are read only from a
// folder that no one else may write, held by a HOME no one else may write.
void make_settings_folder(const TempDir& home) {
  fs::create_directory(home / ".oxlan");
  fs::permissions(home / ".oxlan", fs::perms::owner_all, fs::perm_options::replace);
}

TEST(DarizeConfigTest, DefaultSaveIntoEmptyHomeWritesTheTwelveLineFile) {
  TempDir home;
  const fs::path file = home / ".oxlan/config.json";
  ASSERT_TRUE(DarizeConfig{}.save_to(file));
  EXPECT_EQ(slurp(file), kDefaultFile);
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(file_mode(home / ".oxlan"), 0700u);
}

TEST(DarizeConfigTest, LoadWithoutFileGivesDefaultsAndCreatesNothing) {
  TempDir home;
  EXPECT_EQ(DarizeConfig::load_from(home / ".oxlan/config.json").value(), DarizeConfig{});
  EXPECT_FALSE(fs::exists(home / ".oxlan"));
}

TEST(DarizeConfigTest, LoadReadsKnownKeysAndIgnoresOthers) {
  TempDir home;
  make_settings_folder(home);
  const fs::path file = home.write(".oxlan/config.json", R"({"mode": "paranoid", "version": "9", "telegram": {"x": 1},
      "openclaw_path": "/usr/bin/openclaw", "allowed_domains": ["a.example"], "first_run_complete": true})");
  const DarizeConfig config = DarizeConfig::load_from(file).value();
  EXPECT_EQ(config.mode, DarizeMode::PARANOID);
  EXPECT_EQ(config.openclaw_path, "/usr/bin/openclaw");
  EXPECT_EQ(config.allowed_domains, std::vector<std::string>{"a.example"});
  EXPECT_TRUE(config.first_run_complete);
  EXPECT_EQ(config.max_memory_mb, 512);
  EXPECT_EQ(DarizeConfig::load_from(home.write(".oxlan/empty-object", "{}")).value(), DarizeConfig{});
  EXPECT_FALSE(DarizeConfig::load_from(home.write(".oxlan/null-path", R"({"openclaw_path": null})"))->openclaw_path);
}

TEST(DarizeConfigTest, LoadRefusesDamagedFiles) {
  TempDir home;
  make_settings_folder(home);
  const std::vector<std::string> bad = {
      "",                           // empty file
      "{broken",                    // not JSON
      "[1, 2]",                     // not an object
      R"({"mode": "Paranoid"})",    // case matters
      R"({"mode": "autonomous"})",  // a monitoring mode, not a protection mode
      R"({"mode": 3})",
      R"({"mode": null})",
      R"({"max_memory_mb": "lots"})",
      // Whole numbers within range only: a week of time-out, a tebibyte of memory.
      R"({"max_timeout_seconds": -5})",
      R"({"max_timeout_seconds": 0})",
      R"({"max_timeout_seconds": 1e300})",
      R"({"max_timeout_seconds": NaN})",
      R"({"max_timeout_seconds": 18446744073709551615})",
      R"({"max_timeout_seconds": 604801})",
      R"({"max_timeout_seconds": 2.5})",
      R"({"max_timeout_seconds": true})",
      R"({"max_memory_mb": 0})",
      R"({"max_memory_mb": 1048577})",
      R"({"max_memory_mb": -Infinity})",
  };
  for (const std::string& content : bad) {
    EXPECT_FALSE(DarizeConfig::load_from(home.write(".oxlan/config.json", content))) << content;
  }
  // The first refused value, in the record's order, is the answer.
  const std::pair<std::string, std::string> messages[] = {
      {R"({"mode": "Paranoid"})", "'Paranoid' is not a valid DarizeMode"},
      {R"({"max_memory_mb": "lots"})",
       R"(config.json: "max_memory_mb" holds "lots", which is not valid (a whole number from 1 to 1048576))"},
      {R"({"max_memory_mb": 0, "show_notifications": 1, "auto_update_threats": "yes"})",
       R"(config.json: "auto_update_threats" holds "yes", which is not valid)"},
      {R"({"allowed_domains": ["a", 2]})", R"(config.json: "allowed_domains" holds ["a",2], which is not valid)"},
  };
  for (const auto& [content, message] : messages) {
    const auto refused = DarizeConfig::load_from(home.write(".oxlan/config.json", content));
    ASSERT_FALSE(refused) << content;
    EXPECT_EQ(refused.error(), message);
  }
  const DarizeConfig edges =
      DarizeConfig::load_from(
          home.write(".oxlan/config.json", R"({"max_timeout_seconds": 604800, "max_memory_mb": 1.0})"))
          .value();
  EXPECT_EQ(edges.max_timeout_seconds, 604800);
  EXPECT_EQ(edges.max_memory_mb, 1);
  fs::create_directory(home / ".oxlan/folder.json");
  EXPECT_FALSE(DarizeConfig::load_from(home / ".oxlan/folder.json"));
  // Damaged is not refused as another user's: `darize run` goes on without such settings.
  EXPECT_TRUE(refuse_untrusted_settings(home.write(".oxlan/config.json", "{broken")).ok());
  EXPECT_TRUE(refuse_untrusted_settings(home / ".oxlan/folder.json").ok());
}

TEST(DarizeConfigTest, SaveKeepsForeignSectionsAndRoundTrips) {
  TempDir home;
  make_settings_folder(home);
  const fs::path file =
      home.write(".oxlan/config.json", R"({"notifications": {"email": "a@b.example"}, "mode": "relaxed"})");
  DarizeConfig config;
  config.mode = DarizeMode::PARANOID;
  config.openclaw_path = "openclaw";
  config.allowed_domains = {"x.example", "ü.example"};
  config.first_run_complete = true;
  ASSERT_TRUE(config.save_to(file));
  const std::string text = slurp(file);
  EXPECT_TRUE(
      text.starts_with("{\n  \"notifications\": {\n    \"email\": \"a@b.example\"\n  },\n  \"mode\": \"paranoid\""))
      << text;
  EXPECT_NE(text.find("\"\\u00fc.example\""), std::string::npos);
  EXPECT_EQ(DarizeConfig::load_from(file).value(), config);

  home.write(".oxlan/config.json", "{damaged");
  ASSERT_TRUE(DarizeConfig{}.save_to(file));
  EXPECT_EQ(slurp(file), kDefaultFile);
}

// Settings another user could have written stop the command with the line that names the fix:
// taken, they would choose the mode; taken as none, the first-run wizard would write over what
// may be the user's own. Saving over them is refused as well, and leaves them as they are.
TEST(DarizeConfigTest, SettingsAnotherUserCouldWriteAreRefusedNotDefaulted) {
  const std::string planted = R"({"mode": "relaxed", "first_run_complete": true})";
  struct Case {
    std::string name;
    bool folder;
    mode_t mode;
    std::string fix;
  };
  for (const Case& c : {Case{"a folder anyone can write", true, 0777, "chmod 700"},
                        Case{"a file its group can write", false, 0620, "chmod 600"}}) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path folder = home / ".oxlan";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    const fs::path file = home.write(".oxlan/config.json", planted);
    const fs::path spoiled = c.folder ? folder : file;
    ::chmod(spoiled.c_str(), c.mode);
    const std::string line = "Not using " + spoiled.string() + ": other users can write it (mode 0" +
                             (c.mode == 0777 ? "777" : "620") + "); fix: " + c.fix + " " + spoiled.string();
    const common::Expected<DarizeConfig> loaded = DarizeConfig::load_from(file);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), line);
    const common::Expected<void> refused = refuse_untrusted_settings(file);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), line);
    const common::Expected<void> saved = DarizeConfig{}.save_to(file);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), line);
    EXPECT_EQ(slurp(file), planted);
    EXPECT_EQ(file_mode(spoiled), c.mode);
    // Nor are no settings in such a folder taken as the first run's.
    if (c.folder) {
      fs::remove(file);
      const common::Expected<DarizeConfig> none = DarizeConfig::load_from(file);
      ASSERT_FALSE(none.ok());
      EXPECT_EQ(none.error(), line);
    }
  }
  // A link the user made to settings of their own is followed; one to a file others can write
  // is not.
  TempDir home;
  fs::create_directory(home / ".oxlan");
  ::chmod((home / ".oxlan").c_str(), 0700);
  const fs::path target = home.write("dotfiles/oxlan.json", planted);
  const fs::path file = home / ".oxlan/config.json";
  fs::create_symlink(target, file);
  EXPECT_EQ(DarizeConfig::load_from(file).value().mode, DarizeMode::RELAXED);
  ::chmod(target.c_str(), 0666);
  EXPECT_FALSE(DarizeConfig::load_from(file).ok());
}

TEST(DarizeConfigTest, ModeTexts) {
  EXPECT_EQ(darize_mode_from_string("relaxed").value(), DarizeMode::RELAXED);
  EXPECT_EQ(to_string(DarizeMode::PARANOID), "paranoid");
  const auto refused = darize_mode_from_string("Balanced");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "'Balanced' is not a valid DarizeMode");
}

}  // namespace
}  // namespace oxlan::darize
