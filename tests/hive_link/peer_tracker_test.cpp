/*
 * Checks the table of known peers: when a peer counts as alive, how updates, removals and the cap
 * shape the table, and how it is saved as JSON. A ManualClock supplies the time, so peers age when
 * a test advances it and not by themselves. update_peer both adds and refreshes an entry; count
 * looks at the peers still alive, while to_dict gives the whole table, which is why tests compare
 * the two.
 */
#include "hive_link/peer_tracker.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.hpp"

namespace oxlan::hive_link {
namespace {

namespace fs = std::filesystem;
constexpr double kTrackerNow = 1700000000.0;

// Relies on Json keeping its members in insertion order, which the order checks below are about.
std::vector<std::string> ids_of(const Json& table) {
  std::vector<std::string> ids;
  for (const auto& [id, peer] : table.items()) ids.push_back(id);
  return ids;
}

TEST(PeerInfo, AliveWithinTheWindow) {
  const common::ManualClock clock(kTrackerNow);
  struct Case {
    double heartbeat;
    double timeout;
    bool alive;
  };
  // The end of the window is excluded: at a timeout of 120, a heartbeat 120 seconds old is dead
  // and one 119 seconds old is alive. A heartbeat 50 seconds ahead of the clock has a negative age
  // and counts as alive.
  for (const Case c : {Case{kTrackerNow - 120.0, 120.0, false}, Case{kTrackerNow - 119.0, 120.0, true},
                       Case{0.0, 120.0, false}, Case{kTrackerNow + 50.0, 120.0, true},
                       Case{kTrackerNow - 5.0, 5.0, false}, Case{kTrackerNow - 5.0, 6.0, true}}) {
    PeerInfo peer{.node_id = "p", .last_heartbeat = c.heartbeat};
    EXPECT_EQ(peer.is_alive(clock, c.timeout), c.alive) << c.heartbeat << " " << c.timeout;
  }
}

TEST(PeerTracker, UpdatesRemovalsAndOrder) {
  common::ManualClock clock(kTrackerNow);
  PeerTracker peers(clock);
  EXPECT_EQ(peers.count(), 0u);
  ASSERT_TRUE(peers.update_peer("a"));
  const PeerInfo fresh = peers.get_alive_peers().at(0);
  EXPECT_EQ(fresh.connected_since, kTrackerNow);
  EXPECT_EQ(fresh.last_heartbeat, kTrackerNow);
  EXPECT_EQ(fresh.trust_level, 1);
  EXPECT_EQ(fresh.threats_broadcast, 0);
  EXPECT_EQ(fresh.display_name, "");
  EXPECT_EQ(fresh.version, "");

  peers.update_peer("b", {.threats_broadcast = 5});
  clock.advance(60.0);
  // A named heartbeat never survives; the named count replaces the old one.
  peers.update_peer("a", {.last_heartbeat = 0.0, .threats_broadcast = 1});
  peers.update_peer("b", {.threats_broadcast = 1});
  Json table = peers.to_dict();
  EXPECT_EQ(ids_of(table), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(table["a"]["connected_since"], kTrackerNow);
  EXPECT_EQ(table["a"]["last_heartbeat"], kTrackerNow + 60.0);
  EXPECT_EQ(table["b"]["threats_broadcast"], 1);

  peers.remove_peer("a");
  // Removing an id that is not in the table has to be harmless.
  peers.remove_peer("never there");
  // After its removal "a" counts as a new peer: it goes behind "b" and its connected_since starts
  // again at 60 seconds.
  peers.update_peer("a");
  table = peers.to_dict();
  EXPECT_EQ(ids_of(table), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(table["a"]["connected_since"], kTrackerNow + 60.0);

  peers.update_peer("quiet");
  // Both "b" and "quiet" were last heard 120 seconds ago and drop out of count, while the
  // refreshed "a" stays. The table still holds three, so silence alone does not remove a peer.
  clock.advance(120.0);
  peers.update_peer("a");
  EXPECT_EQ(peers.count(), 1u);
  EXPECT_EQ(peers.to_dict().size(), 3u);
}

TEST(PeerTracker, TableIsCappedAndIdsBounded) {
  common::ManualClock clock(kTrackerNow);
  PeerTracker peers(clock, 3);
  for (const char* id : {"p1", "p2", "p3"}) {
    peers.update_peer(id);
    // One second between the peers gives each a different heartbeat, so it is clear which is the
    // oldest.
    clock.advance(1.0);
  }
  peers.update_peer("p1");  // heard of again: p2 is now the oldest
  // A fourth peer exceeds the cap of three, and "p2", last heard at second 1, gives way. "p1" was
  // refreshed at second 3 and keeps its first place in the order.
  peers.update_peer("p4");
  EXPECT_EQ(ids_of(peers.to_dict()), (std::vector<std::string>{"p1", "p3", "p4"}));
  EXPECT_FALSE(peers.update_peer(""));
  // One character over the limit. A refused id returns false and leaves the table as it was.
  EXPECT_FALSE(peers.update_peer(std::string(PeerTracker::kMaxIdLength + 1, 'x')));
  EXPECT_EQ(peers.to_dict().size(), 3u);
}

TEST(PeerTracker, SavesEveryPeerAsAsciiJson) {
  const testing::TempDir home;
  const ColonyPaths paths{common::UserPaths(home.path())};
  const common::ManualClock clock(kTrackerNow);
  PeerTracker peers(clock);
  ASSERT_TRUE(peers.save(paths).ok());
  EXPECT_EQ(testing::slurp(paths.colony_peers), "{}");
  EXPECT_EQ(testing::file_mode(paths.colony_peers), 0600);

  peers.update_peer("caf\u00e9", {.version = "1.2"});
  ASSERT_TRUE(peers.save(paths).ok());
  EXPECT_EQ(
      testing::slurp(paths.colony_peers),
      "{\n  \"caf\\u00e9\": {\n    \"node_id\": \"caf\\u00e9\",\n    \"display_name\": \"\",\n    \"trust_level\": "
      "1,\n    \"connected_since\": 1700000000.0,\n    \"last_heartbeat\": 1700000000.0,\n    "
      "\"threats_broadcast\": 0,\n    \"version\": \"1.2\"\n  }\n}");

  fs::remove_all(paths.colony_dir);
  testing::TempDir scratch;
  // With a plain file in the folder's place the save cannot land, and that has to come back as an
  // error.
  fs::rename(scratch.write("colony", "a file"), paths.colony_dir);
  EXPECT_FALSE(peers.save(paths).ok());
}

TEST(PeerTracker, SharedBetweenThreads) {
  const testing::TempDir home;
  const ColonyPaths paths{common::UserPaths(home.path())};
  common::ManualClock clock;
  PeerTracker peers(clock);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          // The remainder gives each thread 50 ids of its own, so there can be at most 4 times 50,
          // or 200, peers: the bound checked at the end.
          const std::string id = "node-" + std::to_string(t) + "-" + std::to_string(i % 50);
          peers.update_peer(id, {.threats_broadcast = 1});
          if (i % 3 == 0) peers.remove_peer(id);
          if (i % 100 == 0) (void)peers.save(paths);
          peers.count();
        }
      });
    }
  }
  // The contents depend on how the threads interleave, so the file is just parsed; valid JSON
  // shows that overlapping saves did not mix their output.
  const auto table = common::parse_json(testing::slurp(paths.colony_peers));
  ASSERT_TRUE(static_cast<bool>(table));
  EXPECT_LE(peers.to_dict().size(), 200u);
}

}  // namespace
}  // namespace oxlan::hive_link
