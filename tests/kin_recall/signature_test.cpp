/*
 * Checks the defaults of a threat signature record, its two dictionary forms and the reading of
 * entries from elsewhere. from_dict takes the fields it knows and keeps the others aside; to_dict
 * then writes the known fields alone, while to_stored writes both. Times that an entry lacks come
 * from the clock.
 */
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/json_text.hpp"
#include "kin_recall/threat_signature.hpp"

namespace oxlan::kin_recall {
namespace {

// Shared by the tests and never advanced, so filled-in times can be compared exactly.
const common::ManualClock kClock(1700000123.5);

TEST(ThreatSignature, DefaultsAndDictionaryForm) {
  const ThreatSignature record(kClock);
  EXPECT_EQ(record.hit_count, 1);
  EXPECT_EQ(record.confidence, 1.0);
  EXPECT_EQ(record.feature_vector, FeatureVector(15, 0.0));
  EXPECT_EQ(record.first_seen, 1700000123.5);
  EXPECT_EQ(record.last_seen, 1700000123.5);

  const Json dict = record.to_dict();
  // Collected in iteration order, so the order of the written members is pinned as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"signature_id", "threat_hash", "pattern", "threat_label", "threat_type",
                                            "severity", "feature_vector", "source_node", "first_seen", "last_seen",
                                            "hit_count", "kill_reason", "confidence"}));
  // A whole-valued severity must still be written as a float, and the count as an integer.
  EXPECT_TRUE(dict["hit_count"].is_number_integer());
  EXPECT_TRUE(dict["severity"].is_number_float());
}

TEST(ThreatSignature, ColonyEntryKeepsForeignMembersOutsideTheRecord) {
  const Json entry = common::parse_json(R"({"threat_hash": "aa", "threat_label": "Killed agent",
      "threat_type": "crypto_miner", "severity": 0.9, "feature_vector": [0.1, 0.2], "kill_reason": "cpu",
      "source_node": "node-7", "received_at": 1700000000.5, "hop_count": 2, "exact_hash": "aa"})")
                         .value();
  const common::Expected<ThreatSignature> record = ThreatSignature::from_dict(entry, kClock);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->signature_id, "");
  EXPECT_EQ(record->threat_label, "Killed agent");
  EXPECT_EQ(record->feature_vector, (FeatureVector{0.1, 0.2}));
  EXPECT_EQ(record->hit_count, 1);
  EXPECT_EQ(record->first_seen, 1700000123.5);  // no times in the entry: the clock's present
  EXPECT_TRUE(record->from_colony());
  // The thirteen fields appear even where the entry lacked them. The stored form adds received_at,
  // hop_count and exact_hash, which makes 16.
  EXPECT_EQ(record->to_dict().size(), 13u);
  EXPECT_FALSE(record->to_dict().contains("exact_hash"));
  const Json stored = record->to_stored();
  EXPECT_EQ(stored.size(), 16u);
  EXPECT_EQ(stored["exact_hash"], "aa");
  EXPECT_EQ(stored["hop_count"], 2);

  // Round trip keeps every field.
  const common::Expected<ThreatSignature> again = ThreatSignature::from_dict(stored, kClock);
  ASSERT_TRUE(again);
  // The stored forms are compared because to_dict would hide a lost foreign member.
  EXPECT_EQ(again->to_stored(), stored);
}

TEST(ThreatSignature, RefusesWrongTypes) {
  for (const char* text : {R"([1, 2])", R"("text")", R"({"severity": "high"})", R"({"feature_vector": [1, "x"]})",
                           R"({"hit_count": 1.5})", R"({"threat_label": null})"}) {
    const auto refused = ThreatSignature::from_dict(common::parse_json(text).value(), kClock);
    ASSERT_FALSE(refused) << text;
    EXPECT_FALSE(refused.error().empty()) << text;
  }
  // A given count of 0 is kept and not replaced by the default of 1, and an integer is accepted
  // for a floating-point field.
  const auto counted =
      ThreatSignature::from_dict(common::parse_json(R"({"hit_count": 0, "severity": 1})").value(), kClock);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->hit_count, 0);
  EXPECT_EQ(counted->severity, 1.0);
}

}  // namespace
}  // namespace oxlan::kin_recall
