#include "kin_recall/store_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/clock.hpp"
#include "common/json_text.hpp"

namespace oxlan::kin_recall::detail {
namespace {

// Times missing from a text are the clock's present: a clock that stands still gives both
// readers the same ones.
const common::ManualClock kClock;

StoreFile parse_store_text(std::string_view text) {
  return detail::parse_store_text(text, kClock);
}

// What the general JSON parser and the record reader make of the same text.
std::vector<StoreMember> by_general_parser(std::string_view text) {
  std::vector<StoreMember> members;
  const Json object = common::parse_json(text).value();
  for (const auto& [key, value] : object.items()) {
    StoreMember member{key, std::nullopt, {}};
    common::Expected<ThreatSignature> signature = ThreatSignature::from_dict(value, kClock);
    if (signature) {
      member.signature = std::move(*signature);
    } else {
      member.error = signature.error();
    }
    members.push_back(std::move(member));
  }
  return members;
}

TEST(StoreReader, ReadsLikeTheGeneralParser) {
  const char* const texts[] = {
      "{}",
      R"({"a": {"signature_id": "a", "threat_hash": "h", "pattern": "x \"q\" \\ \/ \u00e9 \ud83d\ude00 \n\t",
              "severity": 1, "feature_vector": [0, 0.5, -1e-05, 1E+16, 12345678901234567890],
              "first_seen": 1700000000.25, "hit_count": 3.0, "confidence": 0.9}})",
      R"({"c": {"threat_hash": "c", "received_at": 1.5, "hop_count": 2, "exact_hash": "c",
              "nested": {"k": [1, {"z": null}], "t": true, "f": false}}, "d": {}})",
      R"({"bad1": "text", "bad2": [1, 2], "bad3": {"severity": "high"},
              "bad4": {"feature_vector": [1, "x", [2]]}, "bad5": {"hit_count": 1.5}, "ok": {"pattern": "p"}})",
      R"(  {"a": {"pattern": "first"}, "b": {}, "a": {"pattern": "second"}}  )",
      // Counts and vectors of every shape a hand-edited or hostile file may hold.
      R"({"h1": {"hit_count": 18446744073709551615}, "h2": {"hit_count": -5}, "h3": {"hit_count": 1e3},
          "h4": {"hit_count": NaN}, "h5": {"hit_count": -Infinity}, "h6": {"hit_count": 1e300},
          "h7": {"hit_count": "3"}, "h8": {"hit_count": null},
          "v1": {"feature_vector": [NaN, -Infinity, Infinity, -0.0, 5e-400]},
          "v2": {"feature_vector": [1, null]}, "v3": {"feature_vector": []},
          "s1": {"severity": -0.0, "confidence": 1E2, "first_seen": -1}})",
      // Long blank runs, tabs and line breaks between the tokens.
      "{\n                \t  \"a\"\r\n         :\t\t{   \"pattern\"          :    \"abcdefghijklmnopq\"       }\n\n}",
  };
  for (const char* text : texts) {
    const StoreFile file = parse_store_text(text);
    ASSERT_EQ(file.state, StoreFileState::kLoaded) << text;
    const std::vector<StoreMember> expected = by_general_parser(text);
    // The general parser folds a repeated key; the reader reports it again for the store to fold.
    std::vector<StoreMember> folded;
    for (const StoreMember& member : file.members) {
      auto same = std::find_if(folded.begin(), folded.end(), [&](const StoreMember& m) { return m.key == member.key; });
      if (same == folded.end()) {
        folded.push_back(member);
      } else {
        *same = member;
      }
    }
    ASSERT_EQ(folded.size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(folded[i].key, expected[i].key);
      ASSERT_EQ(folded[i].signature.has_value(), expected[i].signature.has_value()) << folded[i].key;
      if (!expected[i].signature) continue;
      EXPECT_EQ(common::dumps(folded[i].signature->to_stored()), common::dumps(expected[i].signature->to_stored()))
          << folded[i].key;
    }
  }
}

TEST(StoreReader, VerdictsOnOtherTexts) {
  EXPECT_EQ(parse_store_text("[1, 2]").state, StoreFileState::kCorrupt);
  EXPECT_EQ(parse_store_text("{\"a\": ").state, StoreFileState::kCorrupt);
  EXPECT_EQ(parse_store_text("{} trailing").state, StoreFileState::kCorrupt);
  EXPECT_EQ(parse_store_text("").state, StoreFileState::kCorrupt);
  // Python writes NaN for a float that is no number; the general parser takes it.
  const StoreFile nan = parse_store_text(R"({"a": {"severity": NaN, "pattern": "p"}})");
  ASSERT_EQ(nan.state, StoreFileState::kLoaded);
  ASSERT_TRUE(nan.members.at(0).signature);
  EXPECT_TRUE(std::isnan(nan.members[0].signature->severity));
  // Deep nesting is refused by both readers rather than overflowing the stack.
  const std::string deep = "{\"a\": {\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}}";
  EXPECT_EQ(parse_store_text(deep).state, StoreFileState::kCorrupt);
}

}  // namespace
}  // namespace oxlan::kin_recall::detail
