/*
 * Checks the threat record and trust level helpers in two forms: the ones the build selects, whose
 * expected values switch on OXLAN_HIVE_LINK_FALLBACK, and the fallback types, which are tested
 * whichever way that macro is set.
 */
#include "hive_link/threat_types.hpp"

#include <gtest/gtest.h>

#include "hive_common/colony_record.hpp"
#include "hive_link/fallback_threat.hpp"

namespace oxlan::hive_link {
namespace {

using common::Json;

TEST(ThreatTypes, TrustLevelNamesFollowTheBuild) {
#ifdef OXLAN_HIVE_LINK_FALLBACK
  EXPECT_FALSE(HIVE_WIRE_AVAILABLE);
  const char* names[] = {"UNTRUSTED", "NEW", "KNOWN", "TRUSTED", "CORE"};
#else
  EXPECT_TRUE(HIVE_WIRE_AVAILABLE);
  const char* names[] = {"UNTRUSTED", "PROBATIONARY", "TRUSTED", "VERIFIED", "CORE"};
#endif
  // A failed lookup becomes an empty string, which matches no name. The values just outside 0 to 4
  // must give errors.
  for (std::int64_t value = 0; value < 5; ++value) EXPECT_EQ(trust_level_name(value).value_or(""), names[value]);
  EXPECT_FALSE(trust_level_name(5).ok());
  EXPECT_FALSE(trust_level_name(-1).ok());
}

TEST(ThreatTypes, RecordsFromPeersAndTheHopLimit) {
  const common::ManualClock clock(1700000000.0);
  // One known key and one unknown key: the unknown one must not cause a failure, and the missing
  // fields take defaults that partly depend on the build.
  const auto sparse = threat_from_dict(Json{{"threat_hash", "h"}, {"other", true}}, clock);
  ASSERT_TRUE(sparse.ok());
  EXPECT_EQ(sparse->threat_hash, "h");
  EXPECT_EQ(sparse->max_hops, 5);
#ifdef OXLAN_HIVE_LINK_FALLBACK
  EXPECT_EQ(sparse->message_id, "");
  EXPECT_EQ(sparse->timestamp, 0.0);
#else
  EXPECT_EQ(sparse->message_id.size(), 12u);
  EXPECT_EQ(sparse->timestamp, 1700000000.0);
#endif
  EXPECT_FALSE(threat_from_dict(Json::array(), clock).ok());

  ThreatBroadcast record;
  record.max_hops = 5;
  record.hop_count = 5;  // reached its limit: still taken in
  EXPECT_FALSE(over_hop_limit(record));
  record.hop_count = 6;
  EXPECT_TRUE(over_hop_limit(record));
}

// The stores' own copies, compiled in every build.
TEST(FallbackThreat, RecordKeepsWhatItIsGiven) {
  using fallback::ThreatBroadcast;
  ThreatBroadcast a{.threat_hash = "h", .threat_label = "L", .severity = 0.5};
  ThreatBroadcast b{.threat_hash = "h"};
  EXPECT_EQ(a.message_id, "");
  EXPECT_EQ(a.timestamp, 0.0);
  EXPECT_EQ(a.ttl_hours, 72.0);
  a.feature_vector.push_back(1.0);
  EXPECT_TRUE(b.feature_vector.empty());

  Json dict = a.to_dict();
  EXPECT_EQ(dict.size(), 13u);
  // Shows that keys are not sorted: in alphabetical order feature_vector would come before
  // message_id.
  EXPECT_EQ(dict.begin().key(), "message_id");
  const auto back = ThreatBroadcast::from_dict(dict);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, a);
  // Growing the array in the JSON after the read must leave the record's vector at one element, so
  // the two share no storage.
  dict["feature_vector"].push_back(2.0);
  EXPECT_EQ(back->feature_vector.size(), 1u);
  EXPECT_FALSE(ThreatBroadcast::from_dict(Json::array()).ok());
  EXPECT_FALSE(ThreatBroadcast::from_dict(Json{{"severity", "high"}}).ok());

  // A peer's integer timestamp goes out again with every digit, as the library's record does.
  for (const char* timestamp : {"9007199254740993", "100000000000000000000"}) {
    // 9007199254740993 is 2^53 + 1, which a double would round to ...992, and 10^20 does not fit
    // in 64 bits. The comma in the searched text proves that no digit or fraction follows.
    const auto peer = ThreatBroadcast::from_dict(
        *hive_common::colony_record::parse_text(std::string("{\"timestamp\": ") + timestamp + "}"));
    ASSERT_TRUE(peer.ok());
    EXPECT_NE(common::dumps(peer->to_dict()).find(std::string("\"timestamp\": ") + timestamp + ","), std::string::npos);
  }

  EXPECT_EQ(fallback::to_string(*fallback::trust_level_from_value(1)), "NEW");
  EXPECT_FALSE(fallback::trust_level_from_value(7).ok());
}

}  // namespace
}  // namespace oxlan::hive_link
