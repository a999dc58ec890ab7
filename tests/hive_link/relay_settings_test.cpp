// The relay client's settings: the endpoint, the registration key and the colony switch.

#include "hive_link/relay_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/log.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::hive_link {
namespace {

// Each test changes the fake environment or the key file and then calls load() again, so one test
// can step through the sources in their order of precedence. Paths all derive from a temporary
// home, which keeps the key file apart from a real user's. The switch is read by colony_enabled()
// from the same environment, without load().
class RelaySettingsTest : public ::testing::Test {
 protected:
  RelaySettings load() { return RelaySettings::load(environment, paths); }
  void write_key(std::string_view text, mode_t mode) {
    std::filesystem::create_directories(paths.colony_dir);
    std::ofstream(key_file) << text;
    // The mode is set explicitly because the umask shapes a new file's mode and rewriting an
    // existing file keeps its old one.
    EXPECT_EQ(::chmod(key_file.c_str(), mode), 0) << key_file;
  }

  testing::TempDir home;
  // Members initialise in declaration order: home must precede paths, and paths must precede
  // key_file.
  ColonyPaths paths{common::UserPaths(home.path())};
  std::filesystem::path key_file = paths.colony_dir / "relay.key";
  testing::FakeEnvironment environment;
};

TEST_F(RelaySettingsTest, RelayUrlComesFromTheFirstVariableThatIsSet) {
  EXPECT_EQ(load().default_relay_url, "wss://relay.oxlan.example/colony");
  environment.set("OXLAN_COLONY_URL", "wss://second/colony");
  EXPECT_EQ(load().default_relay_url, "wss://second/colony");
  // Set but empty still counts as set, and this variable outranks the one above.
  environment.set("COLONY_RELAY_URL", "");
  EXPECT_EQ(load().default_relay_url, "");
}

TEST_F(RelaySettingsTest, TheKeyComesFromTheEnvironmentThenAPrivateKeyFileThenThePublicDefault) {
  EXPECT_EQ(load().colony_secret, kPublicRegistrationKey);
  EXPECT_EQ(kPublicRegistrationKey.size(), 24u);

  write_key("from-file\n", 0600);
  EXPECT_EQ(load().colony_secret, "from-file");
  {
    const common::LogCapture log;
    write_key("readable-by-others\n", 0644);
    EXPECT_EQ(load().colony_secret, kPublicRegistrationKey);
    EXPECT_TRUE(log.contains("Ignoring relay key file"));
  }
  std::filesystem::remove(key_file);
  testing::TempDir elsewhere;
  const std::filesystem::path target = elsewhere.write("key", "linked");
  // With mode 0600 on the target, permissions cannot explain the refusal; only the link can.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  std::filesystem::create_symlink(target, key_file);
  {
    const common::LogCapture log;
    EXPECT_EQ(load().colony_secret, kPublicRegistrationKey);
  }
  environment.set("COLONY_SECRET", "");
  EXPECT_EQ(load().colony_secret, "");
}

TEST_F(RelaySettingsTest, TheColonySwitch) {
  // Case is ignored but blanks are not trimmed, so " off" leaves the colony enabled.
  const std::vector<std::pair<std::optional<std::string>, bool>> table = {
      {std::nullopt, true}, {"on", true},     {"yes", true},  {"1", true},    {"", true},
      {" off", true},       {"off", false},   {"OFF", false}, {"Off", false}, {"0", false},
      {"false", false},     {"False", false}, {"no", false},  {"NO", false}};
  for (const auto& [value, enabled] : table) {
    if (value) {
      environment.set("OXLAN_COLONY", *value);
    } else {
      environment.unset("OXLAN_COLONY");
    }
    EXPECT_EQ(colony_enabled(environment), enabled) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace oxlan::hive_link
