/*
 * Pins how a node's identity is drawn, stored in state.json, read back, replaced when damaged and
 * used to sign messages. The tests share a fixture whose paths are built from a temporary home,
 * which ties load_or_create, save and the checks on the files together. load_or_create is the main
 * entry: it returns the stored identity, makes and stores one when there is none, or gives back an
 * error with its text. Damaged files are written in a scratch folder and renamed into place, and
 * set_aside then finds what was moved away. Two tests run the same calls from several threads to
 * check that one identity wins and that counts are not lost.
 */
#include "hive_link/node_identity.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/regex.hpp"
#include "support/test_support.hpp"

namespace oxlan::hive_link {
namespace {

namespace fs = std::filesystem;
constexpr double kNow = 1700000000.5;

class Identity : public ::testing::Test {
 protected:
  // Matches on the file name's prefix, so whatever follows it does not matter. The directory
  // iterator throws if colony_dir is missing or is not a folder, so a test may call this only once
  // that folder exists.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> found;
    for (const auto& item : fs::directory_iterator(paths.colony_dir)) {
      if (item.path().filename().string().starts_with("state.json.corrupt-")) found.push_back(item.path());
    }
    return found;
  }

  testing::TempDir home;
  // Built from home.path(), so home has to stay declared above it: members are initialised in the
  // order of their declaration.
  ColonyPaths paths{common::UserPaths(home.path())};
  common::ManualClock clock{kNow};
};

TEST_F(Identity, GenerateDrawsAFreshIdentityAndWritesNothing) {
  // Both calls get the same clock and host name, so the differing ids and keys below have to come
  // from what generate draws itself.
  const NodeIdentity a = NodeIdentity::generate(clock, "box");
  const NodeIdentity b = NodeIdentity::generate(clock, "box");
  EXPECT_TRUE(common::Regex::must("oxlan-[0-9a-f]{12}").fullmatch(a.node_id).has_value());
  EXPECT_TRUE(common::Regex::must("[0-9a-f]{64}").fullmatch(a.secret_key).has_value());
  EXPECT_NE(a.node_id, b.node_id);
  EXPECT_NE(a.secret_key, b.secret_key);
  EXPECT_EQ(a.display_name, "box-darize");
  EXPECT_EQ(a.created_at, kNow);
  EXPECT_EQ(a.trust_level, 1);
  EXPECT_EQ(a.total_threats_broadcast, 0);
  EXPECT_EQ(a.total_threats_received, 0);
  EXPECT_EQ(a.reputation_score, 0.0);
  EXPECT_EQ(NodeIdentity::generate(clock, "").display_name, "unknown-darize") << "a host without a name";
  // Generating must not create even the home folder; storing is left to load_or_create and save.
  EXPECT_FALSE(fs::exists(paths.oxlan_home));
}

TEST_F(Identity, CreatedOnceThenLoadedUnchanged) {
  const auto first = NodeIdentity::load_or_create(paths, clock, "box");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->display_name, "box-darize") << "named after the host it was handed";
  EXPECT_EQ(testing::file_mode(paths.colony_dir), 0700);
  EXPECT_EQ(testing::file_mode(paths.colony_state), 0600);
  const std::string text = testing::slurp(paths.colony_state);
  // Compared byte for byte, so member order, the two-space indent and the lack of a final newline
  // are part of the format. So is the form of numbers: a zero score is written 0.0, a zero count
  // 0.
  EXPECT_EQ(text, "{\n  \"node_id\": \"" + first->node_id + "\",\n  \"secret_key\": \"" + first->secret_key +
                      "\",\n  \"display_name\": \"" + first->display_name +
                      "\",\n  \"created_at\": 1700000000.5,\n  \"trust_level\": 1,\n  \"total_threats_broadcast\": 0,"
                      "\n  \"total_threats_received\": 0,\n  \"reputation_score\": 0.0\n}");

  // The unchanged modification time shows that the second call did not write the file again; a
  // rewrite with equal contents would get past the to_dict comparison.
  const auto modified = fs::last_write_time(paths.colony_state);
  const auto second = NodeIdentity::load_or_create(paths, clock, "box");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->to_dict(), first->to_dict());
  EXPECT_EQ(fs::last_write_time(paths.colony_state), modified);
}

TEST_F(Identity, SaveThenLoadGivesEveryFieldBack) {
  NodeIdentity identity = NodeIdentity::generate(clock, "h\u00e9\U0001F600");
  identity.created_at = 1700000000.123456;
  identity.reputation_score = 1e-05;
  identity.trust_level = 3;
  identity.total_threats_broadcast = 7;
  identity.total_threats_received = 9;
  ASSERT_TRUE(identity.save(paths).ok());
  // Text outside ASCII is stored as escapes, with a surrogate pair above U+FFFF. For U+1F600,
  // subtracting 0x10000 leaves 0xF600, whose upper ten bits give d83d and lower ten de00.
  EXPECT_NE(testing::slurp(paths.colony_state).find("\"h\\u00e9\\ud83d\\ude00-darize\""), std::string::npos);

  // A member of another version is read past, and stays until the next save.
  std::string text = testing::slurp(paths.colony_state);
  // Offset 2 lies just behind the opening brace and its newline, so the added member comes first
  // and its trailing comma keeps the text valid JSON.
  text.insert(2, "  \"extra\": [1, 2],\n");
  testing::TempDir scratch;
  // The rename replaces the existing file in one step. It works within one file system, so the
  // scratch folder and the home have to share one.
  fs::rename(scratch.write("state.json", text), paths.colony_state);
  const auto loaded = NodeIdentity::load_or_create(paths, clock, "box");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->to_dict(), identity.to_dict());
  EXPECT_NE(testing::slurp(paths.colony_state).find("extra"), std::string::npos);
  ASSERT_TRUE(loaded->save(paths).ok());
  EXPECT_EQ(testing::slurp(paths.colony_state).find("extra"), std::string::npos);
}

TEST_F(Identity, DamagedOrKeylessFileIsSetAsideForAFreshIdentity) {
  const common::LogCapture quiet;
  // Among the cases are JSON cut short, an array in place of an object, an object with no
  // secret_key and an id that is a number. Each has to lead to a new identity, with the old
  // contents kept beside it.
  const char* damaged[] = {
      "",
      "{\"node_id\": \"oxlan-0123",
      "[1, 2]",
      "{\"node_id\": \"oxlan-000000000000\", \"display_name\": \"x\"}",
      "{\"node_id\": \"oxlan-000000000000\", \"secret_key\": \"\"}",
      "{\"node_id\": 5, \"secret_key\": \"abc\"}",
  };
  for (const char* content : damaged) {
    // Emptied for each case, so that the one file expected in set_aside below belongs to this
    // case.
    fs::remove_all(paths.colony_dir);
    fs::create_directories(paths.colony_dir);
    testing::TempDir scratch;
    fs::rename(scratch.write("state.json", content), paths.colony_state);
    const auto identity = NodeIdentity::load_or_create(paths, clock, "box");
    ASSERT_TRUE(identity.ok()) << content;
    // No damaged case holds a key of 64 characters, so this length marks a freshly drawn one. The
    // 18 below is the six characters of "oxlan-" plus 12 digits.
    EXPECT_EQ(identity->secret_key.size(), 64u) << content;
    EXPECT_EQ(identity->node_id.size(), 18u) << content;
    const std::vector<fs::path> aside = set_aside();
    ASSERT_EQ(aside.size(), 1u) << content;
    EXPECT_EQ(testing::slurp(aside[0]), content);
    // Loading again must find the replacement on disk; had it stayed in memory, this call would
    // draw another id.
    EXPECT_EQ(NodeIdentity::load_or_create(paths, clock, "box")->node_id, identity->node_id) << content;
  }

  // A wrongly typed member other than the id and the key keeps its default.
  testing::TempDir scratch;
  // Uses the folder left by the last round of the loop and replaces the identity stored there.
  fs::rename(scratch.write("state.json",
                           "{\"node_id\": \"oxlan-000000000000\", \"secret_key\": \"k\", \"trust_level\": \"high\", "
                           "\"total_threats_received\": 4}"),
             paths.colony_state);
  const auto kept = NodeIdentity::load_or_create(paths, clock, "box");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->node_id, "oxlan-000000000000");
  EXPECT_EQ(kept->trust_level, 1);
  EXPECT_EQ(kept->total_threats_received, 4);
}

TEST_F(Identity, UnreadableFileOrFolderIsAnErrorAndNothingIsWritten) {
  fs::create_directories(paths.colony_state);  // a folder where the file belongs
  EXPECT_FALSE(NodeIdentity::load_or_create(paths, clock, "box").ok());
  EXPECT_TRUE(fs::is_directory(paths.colony_state));
  // A path that cannot be read is treated apart from damaged contents: nothing is moved away and
  // no new identity takes its place.
  EXPECT_TRUE(set_aside().empty());

  fs::remove_all(paths.oxlan_home);
  fs::create_directories(paths.oxlan_home);
  testing::TempDir scratch;
  // Now a plain file stands where the colony folder belongs, so neither loading nor saving can
  // reach state.json.
  fs::rename(scratch.write("colony", "a file"), paths.colony_dir);
  const auto identity = NodeIdentity::load_or_create(paths, clock, "box");
  EXPECT_FALSE(identity.ok());
  EXPECT_FALSE(NodeIdentity::generate(clock, "box").save(paths).ok());
}

// state.json is read as it is written, as a plain file: a link in its place (to another
// identity, or to nothing) is an error that names it, and is neither followed nor set aside.
TEST_F(Identity, LinkedFileIsNamedNotFollowed) {
  testing::TempDir elsewhere;
  const std::string other = common::dumps_indented(NodeIdentity::generate(clock, "other").to_dict());
  const fs::path target = elsewhere.write("state.json", other);
  // The dangling link is a case of its own: a check that follows links would report that no file
  // exists, and a new identity might then be written through it.
  for (const fs::path& points_to : {target, elsewhere / "missing.json"}) {
    fs::remove_all(paths.colony_dir);
    fs::create_directories(paths.colony_dir);
    fs::create_symlink(points_to, paths.colony_state);
    const auto identity = NodeIdentity::load_or_create(paths, clock, "box");
    ASSERT_FALSE(identity.ok()) << points_to;
    EXPECT_NE(identity.error().find("symbolic link"), std::string::npos) << identity.error();
    EXPECT_TRUE(fs::is_symlink(paths.colony_state));
    EXPECT_TRUE(set_aside().empty());
  }
  EXPECT_EQ(testing::slurp(target), other);
  EXPECT_FALSE(fs::exists(elsewhere / "missing.json"));
}

TEST_F(Identity, ProcessesStartingTogetherShareOneIdentity) {
  // Sized before the threads start, so each writes to its own element and no reallocation moves
  // the strings under their references.
  std::vector<std::string> ids(8);
  {
    std::vector<std::jthread> starters;
    for (std::string& id : ids) {
      starters.emplace_back([&] {
        const auto identity = NodeIdentity::load_or_create(paths, clock, "box");
        // An error's text takes the place of the id, so one failing starter differs from the rest
        // and its message is printed.
        id = identity.ok() ? identity->node_id : identity.error();
      });
    }
  }
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_TRUE(set_aside().empty());
}

TEST_F(Identity, SignsWithTheKeyCharacters) {
  NodeIdentity identity;
  // Thirty-two times "ab" gives 64 characters, the length of a drawn key. With key and message
  // fixed, the signature can be compared with a constant.
  for (int i = 0; i < 32; ++i) identity.secret_key += "ab";
  EXPECT_EQ(identity.sign_message("{\"type\": \"register\"}"),
            "170648658fbdb2dcdba2a4e951bc75a352838e7cd9fb13af106186b9052c544c");
  EXPECT_EQ(identity.sign_message("{\"type\": \"register\"}"), identity.sign_message("{\"type\": \"register\"}"));
  identity.secret_key.clear();
  EXPECT_EQ(identity.sign_message("payload"), "f81a95af381879c33f964c589fa096fa133a07606e9976e547060e7a0ea0f5f3");
}

TEST_F(Identity, CountsFromSeveralThreadsWhileSaving) {
  auto identity = NodeIdentity::load_or_create(paths, clock, "box");
  ASSERT_TRUE(identity.ok());
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          // Four threads add 1000 each while others save, so this addition has to be atomic for
          // the total to reach 4000.
          identity->total_threats_received += 1;
          if (i % 100 == 0) {
            // Inside a lambda a failed ASSERT leaves just that lambda, so the other workers would
            // run on.
            ASSERT_TRUE(identity->save(paths).ok());
          }
        }
      });
    }
  }
  // The saves in the loops may have stored a count from part of the way, so the total is saved
  // once more after the block's end has joined the workers.
  ASSERT_TRUE(identity->save(paths).ok());
  EXPECT_EQ(NodeIdentity::load_or_create(paths, clock, "box")->total_threats_received, 4000);
}

}  // namespace
}  // namespace oxlan::hive_link
