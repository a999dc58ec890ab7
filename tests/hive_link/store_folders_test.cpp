/*
 * Runs the stores against a real symbolic link in temporary folders, once with the link at the
 * per-user folder and once at the colony folder. Each attempt is reduced to success or an error,
 * so one loop can compare the messages, and the link's target is checked last.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "common/log.hpp"
#include "hive_link/event_log.hpp"
#include "hive_link/node_identity.hpp"
#include "hive_link/peer_tracker.hpp"
#include "hive_link/signature_cache.hpp"
#include "support/test_support.hpp"

namespace oxlan::hive_link {
namespace {

namespace fs = std::filesystem;

// Every node store refuses a per-user or colony folder that is a symbolic link, with an error
// that says so, and creates nothing through it.
TEST(ColonyStores, AllRefuseALinkedFolder) {
  const common::ManualClock clock(1700000000.0);
  const common::LogCapture quiet;
  for (const bool link_home : {true, false}) {
    testing::TempDir home;
    testing::TempDir elsewhere;
    const ColonyPaths paths{common::UserPaths(home.path())};
    if (link_home) {
      fs::create_directory_symlink(elsewhere.path(), paths.oxlan_home);
    } else {
      // The parent has to exist as a real folder before the link can be made inside it, so here
      // only the colony folder is linked.
      fs::create_directories(paths.oxlan_home);
      fs::create_directory_symlink(elsewhere.path(), paths.colony_dir);
    }
    const fs::path linked = link_home ? paths.oxlan_home : paths.colony_dir;

    PeerTracker peers(clock);
    ASSERT_TRUE(peers.update_peer("oxlan-000000000001"));
    const auto identity = NodeIdentity::load_or_create(paths, clock, "box");
    const auto event_log = ColonyEventLog::open(paths, clock);
    // A store that opened becomes an empty Expected, which counts as success and so fails the
    // loop's first assertion under its own label.
    const std::pair<const char*, common::Expected<void>> attempts[] = {
        {"identity", identity ? common::Expected<void>() : identity.take_error()},
        {"identity save", NodeIdentity::generate(clock, "box").save(paths)},
        {"peer table", peers.save(paths)},
        {"event log", event_log ? common::Expected<void>() : event_log.take_error()},
    };
    for (const auto& [store, attempt] : attempts) {
      ASSERT_FALSE(attempt.ok()) << store;
      EXPECT_EQ(attempt.error(), "refusing to use " + linked.string() + ": it is a symbolic link") << store;
    }
    if (link_home) {
      const auto cache = SignatureCache::open(paths, clock);
      ASSERT_FALSE(cache.ok());
      EXPECT_NE(cache.error().find("symbolic link"), std::string::npos) << cache.error();
    }
    EXPECT_TRUE(fs::is_symlink(linked));
    // Checked after all attempts, so a file left in the target by any one of them shows up here.
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << link_home;
  }
}

}  // namespace
}  // namespace oxlan::hive_link
