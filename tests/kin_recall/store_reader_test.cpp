#include "kin_recall/store_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

// The index of a text, when there is one, holds what the whole reading makes of it: the same
// keys in the same order, each a readable record with the same indexed texts.
void expect_index_agrees(std::string_view text, bool indexed_expected) {
  const std::optional<StoreIndex> index = index_store_text(text);
  if (indexed_expected) {
    EXPECT_TRUE(index.has_value()) << text;
  }
  if (!index) return;
  const StoreFile file = parse_store_text(text);
  ASSERT_EQ(file.state, StoreFileState::kLoaded) << text;
  std::vector<StoreMember> folded;
  for (const StoreMember& member : file.members) {
    ASSERT_TRUE(member.signature) << "indexed a text with a skipped member: " << text;
    auto same = std::find_if(folded.begin(), folded.end(), [&](const StoreMember& m) { return m.key == member.key; });
    if (same == folded.end()) {
      folded.push_back(member);
    } else {
      *same = member;
    }
  }
  ASSERT_EQ(index->size(), folded.size()) << text;
  for (std::size_t i = 0; i < folded.size(); ++i) {
    const ThreatSignature& record = *folded[i].signature;
    EXPECT_EQ(index->field(text, i, IndexedField::kKey), folded[i].key) << text;
    EXPECT_EQ(index->field(text, i, IndexedField::kThreatHash), record.threat_hash) << text;
    EXPECT_EQ(index->field(text, i, IndexedField::kPattern), record.pattern) << text;
    EXPECT_EQ(index->field(text, i, IndexedField::kThreatLabel), record.threat_label) << text;
    EXPECT_EQ(index->field(text, i, IndexedField::kSourceNode), record.source_node) << text;
    EXPECT_EQ(index->field(text, i, IndexedField::kExactHash), record.extra_members.value("exact_hash", "")) << text;
  }
}

// A record of the plain shape, with `inner` spliced in among its members.
std::string plain_record(std::string_view key, std::string_view inner = "") {
  return "\"" + std::string(key) + R"(": {"signature_id": ")" + std::string(key) + R"(", "threat_hash": "h_)" +
         std::string(key) +
         R"(", "pattern": "rm -rf /", "threat_label": "Wipe", "threat_type": "x", "severity": 0.9,
         "feature_vector": [0.1, -2, 3e-05, 0, 1E+2], "source_node": "seed_db", "first_seen": 1700000000.5,
         "last_seen": 1700000001, "hit_count": 3, "kill_reason": "", "confidence": 1.0)" +
         std::string(inner) + "}";
}

TEST(StoreIndex, HoldsWhatTheWholeReadingReads) {
  const std::string plain = plain_record("a");
  const std::string indexed[] = {
      "{" + plain + "}",
      "\n {\n  " + plain + ",\n  " + plain_record("b") + "\n}\n",
      // Escapes, astral characters and raw UTF-8 decode as the whole reading decodes them.
      "{" +
          plain_record("a",
                       R"(, "pattern": "x \"q\" \\ \/ \u00e9 \ud83d\ude00 \n\t\b\f\r \u0000", "threat_label": "caf)"
                       "\xc3\xa9 \x7f\"") +
          "}",
      // A repeated key keeps its first place and takes the last value; a repeated field the last.
      "{" + plain + ", " + plain_record("b") + ", " + plain_record("a", R"(, "pattern": "second")") + "}",
      // The colony's members beside the fields; numbers of every plain spelling.
      "{" + plain_record("a", R"(, "received_at": 17.5, "hop_count": -0, "exact_hash": "e", "t": true, "f": false,
          "n": null, "feature_vector": [], "hit_count": -9223372036854775808, "severity": 1e999)") +
          "}",
      // Records without some fields, as the colony's entries and older writers leave them: an
      // indexed text a record lacks is empty, as it is in the record.
      R"({"a": {"threat_hash": "h", "pattern": "p", "threat_label": "l", "source_node": "s", "first_seen": 1}})",
      R"({"a": {"threat_hash": "h", "pattern": "p", "threat_label": "l", "first_seen": 1, "last_seen": 1}})",
      R"({"a": {}, "b": {"x": 1}})",
      // Lists of numbers under names no record reads, as the colony's entries may hold them.
      "{" + plain_record("a", R"(, "scores": [1, -2.5e3, 0.25], "none": [])") + "}",
      "{\n  \"" + std::string(64, 'c') + R"(": {
    "threat_hash": ")" +
          std::string(64, 'c') +
          R"(",
    "threat_label": "Relay threat",
    "threat_type": "crypto_miner",
    "severity": 0.9,
    "feature_vector": [
      1,
      0.5
    ],
    "kill_reason": "cpu",
    "source_node": "oxlan-0123456789ab",
    "received_at": 1700000000.1234567,
    "hop_count": 1,
    "exact_hash": ")" +
          std::string(64, 'c') + "\"\n  },\n  " + plain_record("b") + "\n}",
  };
  for (const std::string& text : indexed) expect_index_agrees(text, true);

  // Whatever the index cannot vouch for is left to the whole reading.
  const std::string refused[] = {
      "",
      "[]",
      "\xEF\xBB\xBF{" + plain + "}",
      "{" + plain + "} x",
      "{" + plain + ",}",
      "{" + plain + "",
      R"({"a": "text"})",
      R"({"a\u0062": {}})",
      "{" + plain_record("a", R"(, "pattern": 5)") + "}",
      "{" + plain_record("a", R"(, "severity": "high")") + "}",
      "{" + plain_record("a", R"(, "severity": NaN)") + "}",
      "{" + plain_record("a", R"(, "first_seen": -Infinity)") + "}",
      "{" + plain_record("a", R"(, "hit_count": 1.0)") + "}",
      "{" + plain_record("a", R"(, "hit_count": 9223372036854775808)") + "}",
      "{" + plain_record("a", R"(, "feature_vector": [1, "x"])") + "}",
      "{" + plain_record("a", R"(, "feature_vector": [1,])") + "}",
      "{" + plain_record("a", R"(, "other": [1, "x"])") + "}",
      "{" + plain_record("a", R"(, "exact_hash": 5)") + "}",
      "{" + plain_record("a", R"(, "other": {"k": 1})") + "}",
      "{" + plain_record("a", R"(, "p\u0061ttern": "x")") + "}",
      "{" + plain_record("a", R"(, "pattern": "\ud83d")") + "}",
      "{" + plain_record("a", R"(, "pattern": "\ude00")") + "}",
      "{" + plain_record("a", R"(, "pattern": "\x")") + "}",
      "{" + plain_record("a", ", \"pattern\": \"\x01\"") + "}",
      "{" + plain_record("a", ", \"pattern\": \"\xff\xfe\"") + "}",
      "{" + plain_record("a", R"(, "severity": 01)") + "}",
      "{" + plain_record("a", R"(, "severity": 1.)") + "}",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(index_store_text(text).has_value()) << text;
  }
}

TEST(StoreIndex, DamagedTextsAreIndexedAlikeOrNotAtAll) {
  // Random damage to a plain store: any text the index still takes must read the same whole.
  const std::string base = "{\n  " + plain_record("a") + ",\n  " +
                           plain_record("b", R"(, "pattern": "caf\u00e9 \ud83d\ude00 \"x\"", "hop_count": 2)") +
                           ",\n  " + plain_record("a", R"(, "threat_label": "again")") + "\n}";
  const std::string_view alphabet("\"\\{}[],:0123456789-+.eEuntrfalsd \n\t\x01\x7f\xc3\xa9\xff", 40);
  std::mt19937 random(20251214);
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int change = 0; change < changes && !text.empty(); ++change) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          text.erase(at, 1 + random() % 4);
          break;
        default:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
      }
    }
    expect_index_agrees(text, false);
    if (HasFatalFailure()) return;
  }
}

// What the general parser answers for the number of a store's entries: the members of an object
// (a repeated key once) or the elements of an array, 0 for another value, none for no JSON.
std::optional<std::size_t> entries_by_general_parser(std::string_view text) {
  const common::Expected<Json> parsed = common::parse_json(text, common::JsonReading::kLenient);
  if (!parsed) return std::nullopt;
  return parsed->is_object() || parsed->is_array() ? parsed->size() : 0;
}

// The status report counts a store without reading it whole: through the index where it takes
// the text, else by the grammar alone. Both give what the whole reading gives, damage included.
TEST(StoreCount, CountsWhatTheGeneralParserCounts) {
  const std::string texts[] = {
      "{}",
      " [] ",
      "{" + plain_record("a") + ", " + plain_record("b") + ", " + plain_record("a") + "}",
      R"({"c": {"threat_hash": "c", "received_at": 1.5, "hop_count": 2}, "d": {}, "e": "text", "f": [1, {}]})",
      R"({"x": 1, "y": {"severity": 1e999, "pattern": "\ud83d"}, "x": 2})",
      R"([{"a": 1}, 2, "three", null])",
      R"("a string")",
      "17",
      "",
      "{broken",
      "{\"a\": 1,}",
      "{} trailing",
      "[1, 2",
      "{\"a\" 1}",
      "{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(count_store_members(text), entries_by_general_parser(text)) << text;
    if (const std::optional<StoreIndex> index = index_store_text(text)) {
      EXPECT_EQ(std::optional<std::size_t>(index->size()), entries_by_general_parser(text)) << text;
    }
  }

  const std::string base = "{\n  " + plain_record("a") + ",\n  \"odd\": [1, {\"k\": null}],\n  " +
                           plain_record("b", R"(, "hop_count": 2)") + ",\n  " + plain_record("a") + "\n}";
  const std::string_view alphabet("\"\\{}[],:0123456789-.eEuntrfalsd \n\xc3\xa9\xff", 36);
  std::mt19937 random(20260321);
  for (int round = 0; round < 600; ++round) {
    std::string text = base;
    for (int change = 0, changes = 1 + static_cast<int>(random() % 3); change < changes && !text.empty(); ++change) {
      const std::size_t at = random() % text.size();
      if (random() % 2 == 0) {
        text[at] = alphabet[random() % alphabet.size()];
      } else {
        text.erase(at, 1 + random() % 4);
      }
    }
    ASSERT_EQ(count_store_members(text), entries_by_general_parser(text)) << text;
    if (const std::optional<StoreIndex> index = index_store_text(text)) {
      ASSERT_EQ(std::optional<std::size_t>(index->size()), entries_by_general_parser(text)) << text;
    }
  }
}

}  // namespace
}  // namespace oxlan::kin_recall::detail
