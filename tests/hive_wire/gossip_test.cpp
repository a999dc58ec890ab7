/*
 * Drives one GossipProtocol by hand and checks which records it accepts, delivers, queues for
 * relay and remembers. A record goes in through receive(), which consults the shared
 * ReputationEngine about its sender; an accepted one reaches the on_threat_received callback and,
 * below its hop limit, waits until get_pending_relays() takes it out. The counters from
 * get_stats() show what happened to the refused ones. Time comes from a manual clock, so age
 * depends on the timestamps the tests set.
 */
#include "hive_wire/gossip.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/py_format.hpp"

namespace oxlan::hive_wire {
namespace {

constexpr double kGossipNow = 1700000000.0;

// The clock is declared before the reputation engine, and that before the protocol, because
// members are built in this order and the later ones are constructed from the earlier.
class Gossip : public ::testing::Test {
 protected:
  Gossip() : reputation(clock), engine("node_me", reputation, clock) {
    reputation.report_accurate("friend");  // TRUSTED
    engine.on_threat_received = [this](const ThreatBroadcast& message) { delivered.push_back(message.message_id); };
  }

  // Builds a record stamped with the current manual time, with sender, id and hop count chosen by
  // the test.
  ThreatBroadcast from(std::string sender, std::string id, std::int64_t hop = 0) {
    ThreatBroadcast fields;
    fields.message_id = std::move(id);
    fields.source_node_id = std::move(sender);
    fields.threat_hash = "hash";
    fields.hop_count = hop;
    return ThreatBroadcast::create(std::move(fields), clock);
  }

  std::string stats() const { return common::py_repr(engine.get_stats()); }

  common::ManualClock clock{kGossipNow};
  ReputationEngine reputation;
  GossipProtocol engine;
  std::vector<std::string> delivered;
};

TEST_F(Gossip, AcceptsOnceDeliversAndQueuesOneHopFurther) {
  EXPECT_EQ(stats(),
            "{'messages_received': 0, 'messages_relayed': 0, 'messages_dropped': 0, 'pending_relays': 0, "
            "'seen_cache_size': 0}");
  EXPECT_TRUE(engine.get_pending_relays().empty());

  // Hop 4 is one short of the limit of 5, so the queued copy carries hop 5.
  const ThreatBroadcast record = from("friend", "m1", 4);
  EXPECT_TRUE(engine.receive(record));
  EXPECT_FALSE(engine.receive(record));  // duplicate: no callback, nothing queued
  const std::vector<ThreatBroadcast> relays = engine.get_pending_relays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].hop_count, 5);
  EXPECT_EQ(relays[0].message_id, "m1");
  EXPECT_FALSE(engine.receive(relays[0]));  // our own copy coming back
  EXPECT_EQ(delivered, std::vector<std::string>{"m1"});

  // At its hop limit a record is still accepted and delivered, but not queued.
  EXPECT_TRUE(engine.receive(from("friend", "m2", 5)));
  EXPECT_EQ(delivered.size(), 2u);
  // The four receive() calls are m1, its duplicate, the returning copy and m2. The second and
  // third were dropped, m1 alone was relayed, and the queue is empty because it was taken out
  // above.
  EXPECT_EQ(stats(),
            "{'messages_received': 4, 'messages_relayed': 1, 'messages_dropped': 2, 'pending_relays': 0, "
            "'seen_cache_size': 2}");
}

TEST_F(Gossip, DropsExpiredAndUntrustedWithoutRememberingThem) {
  common::LogCapture log;
  // The refusal of an untrusted sender is logged at debug level, so the level is lowered for this
  // check and restored after it.
  common::Logger::get("oxlan.colony.gossip").set_level(common::LogLevel::kDebug);
  ThreatBroadcast old = from("friend", "old");
  old.timestamp = kGossipNow - 73 * 3600.0;
  EXPECT_FALSE(engine.receive(old));
  EXPECT_FALSE(engine.receive(from("stranger\n", "s1")));
  // The expired record leaves no line here, and the newline in the sender's name is shown escaped,
  // so it cannot start a line of its own.
  EXPECT_EQ(log.text(), "DEBUG:oxlan.colony.gossip:Dropped message from untrusted node: stranger\\n\n");
  common::Logger::get("oxlan.colony.gossip").set_level(common::LogLevel::kNotSet);
  EXPECT_TRUE(delivered.empty());

  // Refused records are not remembered: once the sender has earned trust, the same record passes.
  reputation.report_accurate("stranger\n");
  EXPECT_TRUE(engine.receive(from("stranger\n", "s1")));
  EXPECT_EQ(engine.get_stats()["seen_cache_size"], 1);
  EXPECT_EQ(engine.get_stats()["messages_dropped"], 2);

  // Oversized fields would make every remembered and queued record costly: dropped.
  ThreatBroadcast huge = from("friend", "big");
  huge.threat_label.assign(GossipProtocol::kMaxTextLength + 1, 'x');
  EXPECT_FALSE(engine.receive(huge));
}

TEST_F(Gossip, HandsOutRelaysInQueueOrder) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(engine.receive(from("friend", "m" + std::to_string(i))));
  // A negative limit yields nothing and leaves the queue as it was: m0 is still first in the next
  // call.
  EXPECT_TRUE(engine.get_pending_relays(-1).empty());
  std::vector<ThreatBroadcast> first = engine.get_pending_relays();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].message_id, "m0");
  EXPECT_EQ(first[2].message_id, "m2");
  // Asking for more than is queued gives what is left, here m3 and m4.
  EXPECT_EQ(engine.get_pending_relays(10).size(), 2u);
  for (int i = 5; i < 9; ++i) ASSERT_TRUE(engine.receive(from("friend", "m" + std::to_string(i))));
  EXPECT_EQ(engine.get_pending_relays(0).size(), 3u);  // 0 means the fan-out
}

TEST_F(Gossip, CapacitiesForgetTheOldestFirst) {
  for (std::size_t i = 0; i < GossipProtocol::MAX_SEEN; ++i) {
    ASSERT_TRUE(engine.receive(from("friend", "m" + std::to_string(i))));
  }
  EXPECT_EQ(engine.get_stats()["pending_relays"], 1000);
  ASSERT_TRUE(engine.receive(from("friend", "one more")));
  EXPECT_EQ(engine.get_stats()["seen_cache_size"], 10000);
  EXPECT_EQ(engine.get_stats()["pending_relays"], 1000);
  EXPECT_EQ(engine.get_stats()["messages_relayed"], 10001);
  // The queue keeps the latest 1000. After 10001 records those are m9001 to m9999 and the last
  // one, so m9001 is the oldest.
  EXPECT_EQ(engine.get_pending_relays(1)[0].message_id, "m9001");

  EXPECT_TRUE(engine.receive(from("friend", "m0")));  // forgotten, so new again
  // Taking m0 back in pushed out m1, the oldest id by then, so m2 is the first of the original ids
  // that is still remembered.
  EXPECT_FALSE(engine.receive(from("friend", "m2")));
}

TEST_F(Gossip, CreatesOwnRecordsWithoutCountingThem) {
  const ThreatBroadcast unsigned_record =
      engine.create_threat_broadcast("h", "Label", "runtime_kill", 1, std::vector<double>(15, 0.0), "why");
  EXPECT_EQ(unsigned_record.signature, "");
  EXPECT_EQ(unsigned_record.source_node_id, "node_me");
  EXPECT_EQ(unsigned_record.hop_count, 0);
  EXPECT_EQ(unsigned_record.severity, 1.0);
  EXPECT_EQ(unsigned_record.timestamp, kGossipNow);
  EXPECT_EQ(unsigned_record.message_id.size(), 12u);

  // Passing a key as the last argument is what makes the record signed; the call above left it
  // out.
  const ThreatBroadcast signed_record = engine.create_threat_broadcast("h", "L", "t", 0.5, {}, "r", "key");
  EXPECT_EQ(signed_record.signature.size(), 64u);
  EXPECT_TRUE(signed_record.verify("key"));
  // Records made here do not pass through receive(), so neither the counters nor the memory of
  // seen ids change.
  EXPECT_EQ(engine.get_stats()["messages_received"], 0);
  EXPECT_EQ(engine.get_stats()["seen_cache_size"], 0);
}

}  // namespace
}  // namespace oxlan::hive_wire
