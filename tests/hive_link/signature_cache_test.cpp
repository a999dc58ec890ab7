#include "hive_link/signature_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "kin_recall/threat_db.hpp"
#include "support/test_support.hpp"

namespace oxlan::hive_link {
namespace {

namespace fs = std::filesystem;
constexpr double kCacheNow = 1700000000.123456789;

std::string digest(int n) {
  return common::sha256_hex("threat " + std::to_string(n));
}

ThreatBroadcast record(int n, std::string sender = "oxlan-0123456789ab") {
  ThreatBroadcast threat;
  threat.message_id = "m" + std::to_string(n);
  threat.source_node_id = std::move(sender);
  threat.timestamp = 1.0;
  threat.threat_hash = digest(n);
  threat.threat_label = "Threat " + std::to_string(n);
  threat.threat_type = "runtime_kill";
  threat.severity = 0.8;
  threat.feature_vector.assign(15, 0.5);
  threat.kill_reason = "killed";
  threat.hop_count = 1;
  return threat;
}

// How many entries a list stored, or `otherwise` when adding it failed.
std::size_t bulk_stored(const common::Expected<SignatureCache::BulkAdded>& added, std::size_t otherwise) {
  return added ? added->stored : otherwise;
}

// A record of the signature memory, as it stores them (no "received_at").
kin_recall::ThreatSignature memory_signature(int n, const common::Clock& clock) {
  kin_recall::ThreatSignature signature(clock);
  signature.signature_id = "user_" + std::to_string(n);
  signature.threat_hash = common::sha256_hex("user " + std::to_string(n));
  signature.threat_label = "User threat " + std::to_string(n);
  signature.pattern = "curl evil" + std::to_string(n);
  return signature;
}

class Cache : public ::testing::Test {
 protected:
  std::unique_ptr<SignatureCache> open(std::size_t max_size = SignatureCache::kDefaultMaxSize) {
    auto cache = SignatureCache::open(paths, clock, max_size);
    EXPECT_TRUE(cache.ok()) << cache.error();
    return cache.ok() ? std::move(*cache) : nullptr;
  }

  Json file() const {
    const auto parsed = common::parse_json(testing::slurp(paths.threat_db));
    return parsed ? *parsed : Json();
  }

  std::vector<std::string> file_keys() const {
    std::vector<std::string> keys;
    const Json stored = file();
    for (const auto& [key, value] : stored.items()) keys.push_back(key);
    return keys;
  }

  void write_store(std::string_view text) {
    fs::create_directories(paths.oxlan_home);
    testing::TempDir scratch;
    fs::rename(scratch.write("threats.json", text), paths.threat_db);
  }

  testing::TempDir home;
  ColonyPaths paths{common::UserPaths(home.path())};
  common::ManualClock clock{kCacheNow};
};

TEST_F(Cache, FirstAddWritesTheColonyEntry) {
  auto cache = open();
  EXPECT_EQ(cache->count(), 0u);
  EXPECT_TRUE(cache->get_all_hashes().empty());
  EXPECT_FALSE(fs::exists(paths.oxlan_home));

  ThreatBroadcast threat = record(1);
  threat.threat_hash = common::text::upper(threat.threat_hash);  // kept in lower case
  threat.threat_label = "Caf\u00e9";
  ASSERT_EQ(cache->add(threat).value_or(SignatureCache::Added::kKnown), SignatureCache::Added::kNew);
  EXPECT_EQ(testing::file_mode(paths.oxlan_home), 0700);
  EXPECT_EQ(testing::file_mode(paths.threat_db), 0600);
  const std::string h = digest(1);
  EXPECT_EQ(
      testing::slurp(paths.threat_db),
      "{\n  \"" + h + "\": {\n    \"threat_hash\": \"" + h +
          "\",\n    \"threat_label\": \"Caf\\u00e9\",\n    \"threat_type\": \"runtime_kill\",\n"
          "    \"severity\": 0.8,\n    \"feature_vector\": [\n" +
          [] {
            std::string lines;
            for (int i = 0; i < 15; ++i) lines += std::string("      0.5") + (i < 14 ? ",\n" : "\n");
            return lines;
          }() +
          "    ],\n    \"kill_reason\": \"killed\",\n    \"source_node\": \"oxlan-0123456789ab\",\n"
          "    \"received_at\": 1700000000.1234567,\n    \"hop_count\": 1,\n    \"exact_hash\": \"" +
          h + "\"\n  }\n}");
  EXPECT_EQ(file()[h]["received_at"].get<double>(), kCacheNow);  // every digit needed to read it back

  // The same threat again (whatever its message id) changes nothing.
  const auto written = fs::last_write_time(paths.threat_db);
  clock.advance(10.0);
  ThreatBroadcast again = record(1);
  again.message_id = "other";
  EXPECT_EQ(cache->add(again).value_or(SignatureCache::Added::kNew), SignatureCache::Added::kKnown);
  EXPECT_EQ(fs::last_write_time(paths.threat_db), written);
  EXPECT_EQ(file()[h]["received_at"].get<double>(), kCacheNow);
  EXPECT_EQ(cache->count(), 1u);
}

TEST_F(Cache, RecordsFromOutsideAreChecked) {
  auto cache = open();
  const std::vector<std::pair<const char*, std::function<void(ThreatBroadcast&)>>> refused = {
      {"empty hash", [](ThreatBroadcast& r) { r.threat_hash.clear(); }},
      {"short hash", [](ThreatBroadcast& r) { r.threat_hash = "abc123deadbeef"; }},
      {"not hexadecimal", [](ThreatBroadcast& r) { r.threat_hash[10] = 'g'; }},
      {"NaN severity", [](ThreatBroadcast& r) { r.severity = std::nan(""); }},
      {"severity above 1", [](ThreatBroadcast& r) { r.severity = 1.5; }},
      {"infinite feature", [](ThreatBroadcast& r) { r.feature_vector[3] = INFINITY; }},
      {"long vector", [](ThreatBroadcast& r) { r.feature_vector.assign(SignatureCache::kMaxFeatures + 1, 0.0); }},
      {"a reason longer than an entry", [](ThreatBroadcast& r) { r.kill_reason.assign(17000, 'x'); }},
      {"label and reason together larger than an entry",
       [](ThreatBroadcast& r) {
         r.threat_label.assign(9000, 'x');
         r.kill_reason.assign(9000, 'x');
       }},
      {"texts that escape to more than an entry's size",
       [](ThreatBroadcast& r) {
         r.threat_label.assign(1500, '\x01');
         r.kill_reason.assign(1500, '\x01');
       }},
      {"catalogue origin", [](ThreatBroadcast& r) { r.source_node_id = "seed_db"; }},
      {"negative hop count", [](ThreatBroadcast& r) { r.hop_count = -1; }},
  };
  for (const auto& [why, spoil] : refused) {
    ThreatBroadcast threat = record(2);
    spoil(threat);
    const auto added = cache->add(threat);
    ASSERT_FALSE(added.ok()) << why;
    EXPECT_EQ(added.error_code(), SignatureCache::AddError::kRefused) << why;
  }
  EXPECT_EQ(cache->count(), 0u);
  EXPECT_FALSE(fs::exists(paths.threat_db));
}

// Only the entry as a whole is bounded: a kill reason of any length within it is kept whole, in
// the label that repeats it too, and so is a long sender or type.
TEST_F(Cache, RecordsAreBoundedAsAWholeAndTheirTextsKeptWhole) {
  struct Case {
    std::size_t label;
    std::size_t reason;
    std::size_t other;  // the sender's and the type's
  };
  const Case cases[] = {{610, 610, 0}, {7000, 7000, 0}, {0, 15000, 0}, {15000, 0, 0}, {600, 600, 4000}};
  auto cache = open();
  int n = 10;
  for (const Case& c : cases) {
    ThreatBroadcast threat = record(++n);
    threat.threat_label.assign(c.label, 'l');
    threat.kill_reason.assign(c.reason, 'k');
    threat.source_node_id.assign(c.other, 's');
    threat.threat_type.assign(c.other, 't');
    const auto added = cache->add(threat);
    ASSERT_TRUE(added.ok()) << c.label << " " << c.reason << ": " << added.error();
    const Json stored = file()[digest(n)];
    EXPECT_EQ(stored["threat_label"], threat.threat_label);
    EXPECT_EQ(stored["kill_reason"], threat.kill_reason);
    EXPECT_EQ(stored["source_node"], threat.source_node_id);
    EXPECT_EQ(stored["threat_type"], threat.threat_type);
  }
  ThreatBroadcast over = record(++n);
  over.threat_label.assign(9000, 'l');
  over.kill_reason.assign(9000, 'k');
  const auto refused = cache->add(over);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "threat record larger than 16384 bytes");
}

TEST_F(Cache, KeepsTheSignatureMemorysRecordsInPlace) {
  const std::string memory_text =
      "{\n  \"user_1\": {\n    \"signature_id\": \"user_1\",\n    \"threat_hash\": \"abc\",\n    \"pattern\": "
      "\"curl x\",\n    \"severity\": 0.9\n  },\n  \"user_2\": {\n    \"threat_hash\": \"\",\n    \"feature_vector\": "
      "[]\n  },\n  \"odd\": [\n    1\n  ]\n}";
  write_store(memory_text);
  auto cache = open();
  EXPECT_EQ(cache->count(), 3u);
  EXPECT_EQ(cache->get_all_hashes(), (std::unordered_set<std::string>{"abc"}));
  EXPECT_TRUE(cache->get_since(0.0).empty());
  EXPECT_EQ(cache->get_since(-1.0).size(), 3u);

  ASSERT_TRUE(cache->add(record(1)).ok());
  const std::string text = testing::slurp(paths.threat_db);
  EXPECT_EQ(text.substr(0, memory_text.size() - 2), memory_text.substr(0, memory_text.size() - 2));
  EXPECT_EQ(file_keys(), (std::vector<std::string>{"user_1", "user_2", "odd", digest(1)}));
  EXPECT_EQ(cache->get_since(kCacheNow - 1).size(), 1u);
  EXPECT_TRUE(cache->get_since(kCacheNow).empty());
}

TEST_F(Cache, EvictsOnlyColonyEntriesReceivedLongestAgo) {
  write_store("{\"user_1\": {\"threat_hash\": \"abc\"}, \"user_2\": {\"severity\": 0.5}}");
  auto cache = open(3);
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(cache->add(record(n)).ok());
    clock.advance(n == 1 ? 0.0 : 1.0);  // records 1 and 2 share their time: the first in order goes first
  }
  ASSERT_TRUE(cache->add(record(4)).ok());
  EXPECT_EQ(file_keys(), (std::vector<std::string>{"user_1", "user_2", digest(2), digest(3), digest(4)}));
  EXPECT_EQ(cache->count(), 5u);

  // A cache that loads more colony entries than its size brings them back to it at its write.
  auto smaller = open(1);
  ASSERT_TRUE(smaller->add(record(5)).ok());
  EXPECT_EQ(file_keys(), (std::vector<std::string>{"user_1", "user_2", digest(5)}));
  EXPECT_EQ(smaller->count(), 3u);
}

// A record answered as new is held, even when every other colony entry holds a later time: one
// of theirs makes way at once (a clock set back), or at the write that meets another node's
// newer entries in the store.
TEST_F(Cache, ARecordAnsweredAsNewIsKept) {
  const auto added_new = [](common::Expected<SignatureCache::Added> added) {
    return added.value_or(SignatureCache::Added::kKnown) == SignatureCache::Added::kNew;
  };
  for (const SignatureCache::Write write : {SignatureCache::Write::kNow, SignatureCache::Write::kLater}) {
    SCOPED_TRACE(write == SignatureCache::Write::kNow ? "now" : "later");
    fs::remove_all(paths.oxlan_home);
    clock.set(kCacheNow);
    auto cache = open(2);
    ASSERT_TRUE(added_new(cache->add(record(1), write)));
    ASSERT_TRUE(added_new(cache->add(record(2), write)));
    clock.set(kCacheNow - 60);
    ASSERT_TRUE(added_new(cache->add(record(3), write)));
    EXPECT_EQ(cache->get_all_hashes(), (std::unordered_set<std::string>{digest(2), digest(3)}));
    ASSERT_TRUE(cache->write_unwritten().ok());
    EXPECT_EQ(file_keys(), (std::vector<std::string>{digest(2), digest(3)}));
    EXPECT_EQ(cache->count(), 2u);
  }

  fs::remove_all(paths.oxlan_home);
  common::ManualClock behind{kCacheNow - 60};
  auto late = SignatureCache::open(paths, behind, 2);
  ASSERT_TRUE(late.ok());
  clock.set(kCacheNow);
  auto other_node = open(2);
  ASSERT_TRUE(added_new(other_node->add(record(1))));
  ASSERT_TRUE(added_new(other_node->add(record(2))));
  ASSERT_TRUE(added_new((*late)->add(record(3))));
  EXPECT_EQ(file_keys(), (std::vector<std::string>{digest(2), digest(3)}));
  EXPECT_EQ((*late)->get_all_hashes(), (std::unordered_set<std::string>{digest(2), digest(3)}));
}

TEST_F(Cache, BulkListsAreCheckedStampedAndCapped) {
  auto cache = open(4);
  ASSERT_TRUE(cache->add(record(1)).ok());
  clock.advance(1.0);
  const std::string h2 = digest(2);
  Json list = Json::array({
      Json{{"threat_hash", common::text::upper(h2)}, {"pattern", "rm -rf"}, {"received_at", 9e99}, {"x", true}},
      Json{{"threat_hash", h2}, {"threat_label", "second of the same key"}},
      Json{{"threat_hash", ""}, {"message_id", "m"}},
      Json{{"message_id", "only an id"}},
      Json{{"threat_hash", digest(3)}, {"source_node", "seed_db"}},
      Json{{"threat_hash", digest(4)}, {"severity", 2.0}},
      Json{{"threat_hash", digest(5)}, {"nested", {{"a", 1}}}},
      Json{{"threat_hash", digest(6)}, {"exact_hash", "short"}},
      [] {
        Json bloated{{"threat_hash", digest(8)}};
        for (int i = 0; i < 8; ++i) bloated["text" + std::to_string(i)] = std::string(4000, 'x');
        return bloated;
      }(),
      Json{{"threat_hash", digest(7)}, {"feature_vector", {0.5, 1}}, {"exact_hash", digest(7)}},
  });
  const auto added = cache->add_bulk(list);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(added->stored, 2u);
  EXPECT_EQ(added->refused, 7u);
  EXPECT_EQ(added->refusal, "member \"threat_hash\" is not a SHA-256 digest in hexadecimal");
  const Json stored = file();
  EXPECT_EQ(common::dumps(stored[h2]), "{\"threat_hash\": \"" + h2 + "\", \"x\": true, \"received_at\": " +
                                           common::dumps(Json(kCacheNow + 1.0)) + "}");
  EXPECT_TRUE(stored.contains(digest(7)));
  EXPECT_EQ(cache->count(), 3u);

  // Nothing new: no write.
  const auto written = fs::last_write_time(paths.threat_db);
  EXPECT_EQ(bulk_stored(cache->add_bulk(Json::array()), 1), 0u);
  EXPECT_EQ(bulk_stored(cache->add_bulk(list), 1), 0u);
  EXPECT_EQ(fs::last_write_time(paths.threat_db), written);

  // Structural faults store nothing, not even the good items before them.
  EXPECT_FALSE(cache->add_bulk(Json{{"threat_hash", digest(8)}}).ok());
  EXPECT_FALSE(cache->add_bulk(Json::array({Json{{"threat_hash", digest(8)}}, Json(5)})).ok());
  EXPECT_EQ(cache->count(), 3u);

  // A long list: only the first kMaxBulkItems are looked at, and the colony entries stay at
  // max_size, the oldest going first.
  Json flood = Json::array();
  for (int n = 100; n < 100 + static_cast<int>(SignatureCache::kMaxBulkItems) + 10; ++n) {
    flood.push_back(Json{{"threat_hash", digest(n)}});
  }
  clock.advance(1.0);
  EXPECT_EQ(bulk_stored(cache->add_bulk(flood), 0), SignatureCache::kMaxBulkItems);
  EXPECT_EQ(cache->count(), 4u);
  EXPECT_FALSE(file().contains(digest(1)));
}

// Each member of an entry from a list holds what the signature memory reads it as, within the
// entry's bound: an entry that does not is refused whole (counted, with the reason of the first),
// and every entry stored reads back as a record, so no reader of the store skips it.
TEST_F(Cache, ListEntriesHoldWhatTheirMembersMean) {
  struct Case {
    std::string member;
    Json value;
    std::string refusal;  // empty: taken
  };
  const auto text = [](std::size_t length) { return Json(std::string(length, 'x')); };
  const auto wrong = [](const std::string& member, const std::string& type) {
    return "member \"" + member + "\" has the wrong type (" + type + ")";
  };
  const std::vector<Case> cases = {
      {"hit_count", "x", wrong("hit_count", "string")},
      {"hit_count", 1.5, wrong("hit_count", "number")},
      {"hit_count", Json::parse("18446744073709551615"), "member \"hit_count\" is beyond 64 bits"},
      {"hit_count", 3, ""},
      {"first_seen", "yesterday", wrong("first_seen", "string")},
      {"last_seen", nullptr, wrong("last_seen", "null")},
      {"confidence", Json::array({1}), wrong("confidence", "array")},
      {"confidence", 0.5, ""},
      {"signature_id", 5, wrong("signature_id", "number")},
      {"severity", "high", wrong("severity", "string")},
      {"feature_vector", Json::array({"a"}), wrong("feature_vector", "array holding string")},
      {"feature_vector", Json::array({0.5, 1}), ""},
      {"hop_count", -1, "member \"hop_count\" is negative"},
      {"hop_count", "1", wrong("hop_count", "string")},
      {"threat_label", 5, wrong("threat_label", "number")},
      {"kill_reason", Json::array({"a"}), wrong("kill_reason", "array")},
      // Texts of any length within the entry's bound, whatever they name.
      {"threat_label", text(610), ""},
      {"kill_reason", text(610), ""},
      {"kill_reason", text(12000), ""},
      {"threat_type", text(1000), ""},
      {"source_node", text(1000), ""},
      {"signature_id", text(1000), ""},
      {"note", text(8000), ""},
      {"note", text(SignatureCache::kMaxEntryBytes + 1), "larger than 16384 bytes"},
      {"note", Json::array({1, 2.5, -3}), ""},
      {"note", Json::array({1, "x"}), wrong("note", "array holding string")},
      {"note", Json::array({Json::array({1})}), wrong("note", "array holding array")},
      {"note", Json{{"a", 1}}, wrong("note", "object")},
      {"note", true, ""},
      {"note", nullptr, ""},
      {std::string(SignatureCache::kMaxNameLength + 1, 'n'), 1,
       "a member's name is not a short name of printable ASCII"},
      {"caf\u00e9", 1, "a member's name is not a short name of printable ASCII"},
  };
  auto cache = open();
  std::size_t taken = 0;
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    Json entry = Json::object();
    entry["threat_hash"] = digest(static_cast<int>(n));
    entry[c.member] = c.value;
    const auto added = cache->add_bulk(Json::array({entry}));
    ASSERT_TRUE(added.ok()) << c.member;
    EXPECT_EQ(added->stored, c.refusal.empty() ? 1u : 0u) << c.member << " " << common::dumps(c.value);
    EXPECT_EQ(added->refused, c.refusal.empty() ? 0u : 1u) << c.member << " " << common::dumps(c.value);
    EXPECT_EQ(added->refusal, c.refusal) << c.member << " " << common::dumps(c.value);
    if (c.refusal.empty()) ++taken;
  }

  // Members that each hold what they may, but more of them, or more bytes, than an entry needs.
  Json crowded = Json{{"threat_hash", digest(100)}};
  for (std::size_t i = 0; i < SignatureCache::kMaxMembers; ++i) crowded["m" + std::to_string(i)] = 1;
  Json large = Json{{"threat_hash", digest(101)}};
  for (int i = 0; i < 20; ++i) large["m" + std::to_string(i)] = text(1000);
  const auto added = cache->add_bulk(Json::array({crowded, large, Json{{"threat_hash", digest(102)}}}));
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->stored, 1u);
  EXPECT_EQ(added->refused, 2u);
  EXPECT_EQ(added->refusal, "more than " + std::to_string(SignatureCache::kMaxMembers) + " members");
  ++taken;

  // The signature memory reads every stored entry as a record.
  const common::LogCapture log;
  const kin_recall::ThreatPatternDatabase memory(paths.threat_db, clock);
  EXPECT_EQ(memory.size(), taken);
  EXPECT_FALSE(log.contains("Skipped")) << log.text();
}

TEST_F(Cache, DamagedStoreIsSetAsideAtTheFirstWrite) {
  for (const char* content : {"", "[1, 2]", "{\"truncated\": "}) {
    fs::remove_all(paths.oxlan_home);
    write_store(content);
    auto cache = open();
    EXPECT_EQ(cache->count(), 0u);
    EXPECT_EQ(testing::slurp(paths.threat_db), content);
    ASSERT_TRUE(cache->add(record(1)).ok());
    EXPECT_EQ(file_keys(), std::vector<std::string>{digest(1)});
    int aside = 0;
    for (const auto& item : fs::directory_iterator(paths.oxlan_home)) {
      if (item.path().filename().string().starts_with("threats.json.corrupt-")) {
        EXPECT_EQ(testing::slurp(item.path()), content);
        ++aside;
      }
    }
    EXPECT_EQ(aside, 1) << content;
  }
}

// A write that fails reaches the caller and the log (once): its entries are held, uncounted,
// and written by the next write that succeeds; nothing claims they are stored before that.
TEST_F(Cache, FailedWritesAreReportedAndCatchUpLater) {
  fs::create_directories(paths.threat_db);  // a folder where the file belongs
  EXPECT_FALSE(SignatureCache::open(paths, clock).ok());
  fs::remove(paths.threat_db);

  const fs::path lock_file = paths.threat_db.string() + ".lock";
  const fs::path elsewhere = home / "elsewhere.lock";
  const std::vector<std::function<void()>> obstacles = {
      [&] { fs::create_directories(lock_file); },         // the lock cannot be taken
      [&] { fs::create_symlink(elsewhere, lock_file); },  // nor through a link
  };
  for (const auto& place_obstacle : obstacles) {
    fs::remove_all(paths.oxlan_home);
    auto cache = open();
    fs::create_directories(paths.oxlan_home);
    place_obstacle();
    const common::LogCapture log;
    for (int n = 1; n <= 3; ++n) {
      const auto added = cache->add(record(n));
      ASSERT_FALSE(added.ok());
      EXPECT_EQ(added.error_code(), SignatureCache::AddError::kNotWritten);
      EXPECT_NE(added.error().find(paths.threat_db.string()), std::string::npos) << added.error();
    }
    const auto listed = cache->add_bulk(Json::array({Json{{"threat_hash", digest(4)}}}));
    EXPECT_FALSE(listed.ok());
    EXPECT_EQ(cache->count(), 0u);
    EXPECT_EQ(cache->get_all_hashes().size(), 4u);  // still known to this node
    EXPECT_EQ(log.records().size(), 1u) << log.text();
    EXPECT_TRUE(log.contains("WARNING:oxlan.colony:Cannot write the signature store")) << log.text();
    EXPECT_FALSE(fs::exists(paths.threat_db));
    EXPECT_EQ(open()->count(), 0u);  // what a reopen sees agrees
    EXPECT_FALSE(fs::exists(elsewhere));

    fs::remove_all(lock_file);
    // Adding a held record again stores it and answers new; the rest follow with that write.
    EXPECT_EQ(cache->add(record(2)).value_or(SignatureCache::Added::kKnown), SignatureCache::Added::kNew);
    EXPECT_EQ(file_keys(), (std::vector<std::string>{digest(1), digest(2), digest(3), digest(4)}));
    EXPECT_EQ(cache->count(), 4u);
    EXPECT_EQ(cache->add(record(1)).value_or(SignatureCache::Added::kNew), SignatureCache::Added::kKnown);
    EXPECT_EQ(bulk_stored(cache->add_bulk(Json::array({Json{{"threat_hash", digest(4)}}})), 1), 0u);
    EXPECT_EQ(open()->count(), 4u);
  }

  // A held entry counts once when a later list carries it.
  fs::remove_all(paths.oxlan_home);
  auto cache = open();
  fs::create_directories(lock_file);
  EXPECT_FALSE(cache->add(record(7)).ok());
  fs::remove(lock_file);
  const Json list = Json::array({Json{{"threat_hash", digest(7)}}, Json{{"threat_hash", digest(7)}}});
  EXPECT_EQ(bulk_stored(cache->add_bulk(list), 0), 1u);
  EXPECT_EQ(cache->count(), 1u);
}

// Records a node receives wait in memory for one write of them all: stored, known and counted
// meanwhile, and evicted past max_size as at once; a failed write holds them for the next.
TEST_F(Cache, RecordsAddedLaterWaitForOneWrite) {
  write_store("{\"user_1\": {\"threat_hash\": \"abc\"}}");
  auto cache = open(3);
  const auto written = fs::last_write_time(paths.threat_db);
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(cache->add(record(n), SignatureCache::Write::kLater).value_or(SignatureCache::Added::kKnown),
              SignatureCache::Added::kNew);
    clock.advance(1.0);
  }
  const Json list = Json::array({Json{{"threat_hash", digest(6)}}, Json{{"threat_hash", digest(5)}}});
  EXPECT_EQ(bulk_stored(cache->add_bulk(list, SignatureCache::Write::kLater), 0), 1u);
  EXPECT_EQ(cache->add(record(6), SignatureCache::Write::kLater).value_or(SignatureCache::Added::kNew),
            SignatureCache::Added::kKnown);
  EXPECT_EQ(fs::last_write_time(paths.threat_db), written);
  EXPECT_TRUE(cache->has_unwritten());
  EXPECT_EQ(cache->count(), 4u);  // user_1 and the three colony entries received last
  EXPECT_EQ(cache->get_all_hashes().count(digest(3)), 0u);

  ASSERT_TRUE(cache->write_unwritten().ok());
  EXPECT_FALSE(cache->has_unwritten());
  EXPECT_EQ(file_keys(), (std::vector<std::string>{"user_1", digest(4), digest(5), digest(6)}));
  const auto after = fs::last_write_time(paths.threat_db);
  ASSERT_TRUE(cache->write_unwritten().ok());  // nothing waits: no write
  EXPECT_EQ(fs::last_write_time(paths.threat_db), after);

  const fs::path lock_file = paths.threat_db.string() + ".lock";
  fs::remove(lock_file);
  fs::create_directory(lock_file);  // the lock cannot be taken
  ASSERT_TRUE(cache->add(record(7), SignatureCache::Write::kLater).ok());
  EXPECT_FALSE(cache->write_unwritten().ok());
  EXPECT_TRUE(cache->has_unwritten());
  EXPECT_EQ(cache->count(), 3u);  // not stored until a write takes it
  fs::remove(lock_file);
  ASSERT_TRUE(cache->write_unwritten().ok());
  EXPECT_EQ(cache->count(), 4u);
  EXPECT_TRUE(file().contains(digest(7)));
}

// A stream of records far past max_size keeps the ones received last, in their order.
TEST_F(Cache, AStreamPastTheSizeKeepsTheRecordsReceivedLast) {
  auto cache = open(200);
  for (int n = 0; n < 5000; ++n) {
    ASSERT_TRUE(cache->add(record(n), SignatureCache::Write::kLater).ok());
    clock.advance(n % 3 == 0 ? 0.0 : 0.001);  // some share their time: the first in order goes first
  }
  ASSERT_TRUE(cache->write_unwritten().ok());
  EXPECT_EQ(cache->count(), 200u);
  const std::vector<std::string> keys = file_keys();
  ASSERT_EQ(keys.size(), 200u);
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], digest(4800 + static_cast<int>(i)));
}

// The count of a store read without loading it is the count a cache opened on it starts with,
// whatever the store holds: its index's count, the grammar's where the index gives up, none for
// what is no object.
TEST_F(Cache, TheStoredCountIsTheCountOfAnOpenedCache) {
  EXPECT_EQ(SignatureCache::count_stored(paths).value_or(99), 0u);  // no store yet
  const std::string entry = "{\"threat_hash\": \"" + digest(1) + "\", \"received_at\": 1.5}";
  struct Case {
    std::string text;
    std::size_t count;
  };
  const Case cases[] = {
      {"{}", 0},
      {"{\n  \"a\": " + entry + ",\n  \"b\": " + entry + ",\n  \"a\": " + entry + "\n}", 2},
      // Members the index does not take: counted by the grammar, as the cache keeps them.
      {"{\"a\": " + entry + ", \"odd\": [1, \"x\"], \"n\": null, \"s\": {\"severity\": \"high\"}}", 4},
      {"{\"a\": {\"nested\": {\"deep\": [[{}]]}}, \"b\\u0062\": 1}", 2},
      {"[" + entry + ", " + entry + "]", 0},
      {"5", 0},
      {"{\"a\": " + entry, 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    write_store(c.text);
    const auto counted = SignatureCache::count_stored(paths);
    ASSERT_TRUE(counted.ok()) << c.text << ": " << counted.error();
    EXPECT_EQ(*counted, c.count) << c.text;
    EXPECT_EQ(open()->count(), c.count) << c.text;
    EXPECT_EQ(testing::slurp(paths.threat_db), c.text) << "counting writes nothing";
  }
  fs::remove(paths.threat_db);
  fs::create_directory(paths.threat_db);
  EXPECT_FALSE(SignatureCache::count_stored(paths).ok());
  EXPECT_FALSE(SignatureCache::open(paths, clock).ok());
}

// The signature store and the per-user folder are used as they are written, never through a
// symbolic link: a link is named as one, its target is neither read nor moved nor written.
TEST_F(Cache, SymbolicLinksAreRefusedNotFollowed) {
  testing::TempDir elsewhere;
  const fs::path target =
      elsewhere.write("threats.json", "{\"" + digest(9) + "\": {\"threat_hash\": \"" + digest(9) + "\"}}");
  fs::create_directories(paths.oxlan_home);
  fs::create_symlink(target, paths.threat_db);
  const auto through_link = SignatureCache::open(paths, clock);
  ASSERT_FALSE(through_link.ok());
  EXPECT_NE(through_link.error().find("symbolic link"), std::string::npos) << through_link.error();
  EXPECT_TRUE(fs::is_symlink(paths.threat_db));
  const auto counted_through_link = SignatureCache::count_stored(paths);
  ASSERT_FALSE(counted_through_link.ok());
  EXPECT_NE(counted_through_link.error().find("symbolic link"), std::string::npos) << counted_through_link.error();

  fs::remove_all(paths.oxlan_home);
  fs::create_directory_symlink(elsewhere.path(), paths.oxlan_home);
  const auto linked_home = SignatureCache::open(paths, clock);
  ASSERT_FALSE(linked_home.ok());
  EXPECT_NE(linked_home.error().find("symbolic link"), std::string::npos) << linked_home.error();
  EXPECT_FALSE(SignatureCache::count_stored(paths).ok());

  // A link put in place after opening: the write is refused and said so.
  fs::remove(paths.oxlan_home);
  auto cache = open();
  ASSERT_TRUE(cache->add(record(1)).ok());
  fs::rename(paths.oxlan_home, home / "moved");
  fs::create_directory_symlink(elsewhere.path(), paths.oxlan_home);
  const common::LogCapture quiet;
  const auto added = cache->add(record(2));
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().find("symbolic link"), std::string::npos) << added.error();
  EXPECT_EQ(cache->count(), 1u);
  fs::remove(paths.oxlan_home);
  fs::rename(home / "moved", paths.oxlan_home);
  fs::remove(paths.threat_db);
  fs::create_symlink(target, paths.threat_db);
  EXPECT_FALSE(cache->add(record(3)).ok());
  EXPECT_TRUE(fs::is_symlink(paths.threat_db));
  EXPECT_EQ(testing::slurp(target),
            "{\"" + digest(9) + "\": {\"threat_hash\": \"" + digest(9) + "\"}}");  // neither merged nor replaced
  EXPECT_EQ(cache->get_all_hashes().count(digest(9)), 0u);
}

TEST_F(Cache, MemoryOnlyCacheNeverTouchesTheStore) {
  write_store("{\"user_1\": {\"threat_hash\": \"abc\"}}");
  auto cache = SignatureCache::in_memory(clock, 2);
  EXPECT_EQ(cache->count(), 0u);
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(cache->add(record(n)).ok());
  EXPECT_EQ(bulk_stored(cache->add_bulk(Json::array({Json{{"threat_hash", digest(9)}}})), 0), 1u);
  EXPECT_EQ(cache->count(), 2u);
  EXPECT_EQ(testing::slurp(paths.threat_db), "{\"user_1\": {\"threat_hash\": \"abc\"}}");
  EXPECT_EQ(cache->get_entries().size(), 2u);
}

TEST_F(Cache, SharesTheStoreWithTheSignatureMemoryAndOtherNodes) {
  const common::LogCapture quiet;
  write_store("{}");
  auto cache = open();
  auto other_node = open();
  kin_recall::ThreatPatternDatabase memory(paths.threat_db, clock);
  {
    std::jthread colony([&] {
      for (int n = 0; n < 20; ++n) ASSERT_TRUE(cache->add(record(n)).ok());
    });
    std::jthread other([&] {
      for (int n = 20; n < 30; ++n) ASSERT_TRUE(other_node->add(record(n)).ok());
    });
    for (int n = 0; n < 20; ++n) memory.add_signature(memory_signature(n, clock));
  }
  const Json stored = file();
  EXPECT_EQ(stored.size(), 50u);
  for (int n = 0; n < 30; ++n) EXPECT_TRUE(stored.contains(digest(n))) << n;
  for (int n = 0; n < 20; ++n) {
    EXPECT_TRUE(stored.contains("user_" + std::to_string(n))) << n;
    EXPECT_EQ(stored["user_" + std::to_string(n)]["pattern"], "curl evil" + std::to_string(n));
  }
  EXPECT_EQ(open()->count(), 50u);

  // An eviction takes out only this cache's colony entry; what others wrote meanwhile stays.
  auto small = open(30);
  memory.add_signature(memory_signature(99, clock));
  ASSERT_TRUE(small->add(record(100)).ok());
  const Json after = file();
  EXPECT_EQ(after.size(), 51u);
  EXPECT_TRUE(after.contains("user_99"));
  EXPECT_TRUE(after.contains(digest(100)));
}

// Two nodes on one store (two colony clients on one HOME), each fed far more records than its
// size: one takes single records, the other the relay's lists, whose times in the future count
// for nothing. Every write keeps, of the merged store, the max_size colony entries received last,
// told by the time each holds whichever node received it; the memory's and built-in records stay.
TEST_F(Cache, TwoNodesOnOneStoreKeepItsBound) {
  constexpr std::size_t kSize = 16;
  constexpr int kRecords = 120;
  const std::string others =
      "{\"user_1\": {\"threat_hash\": \"abc\"}, \"seed_x\": {\"source_node\": \"seed_db\", \"received_at\": 1.0}}";
  write_store(others);
  // Colony entries are filed under their digests.
  const auto colony_keys = [this] {
    std::vector<std::string> keys = file_keys();
    std::erase_if(keys, [](const std::string& key) { return key.size() != 64; });
    return keys;
  };
  // Each node's times fall between the other's: the newest of all are the last of each.
  common::ManualClock first_clock{kCacheNow};
  common::ManualClock second_clock{kCacheNow + 0.5};
  auto first = SignatureCache::open(paths, first_clock, kSize);
  auto second = SignatureCache::open(paths, second_clock, kSize);
  ASSERT_TRUE(first.ok() && second.ok());
  {
    std::jthread single([&] {
      for (int n = 0; n < kRecords; ++n) {
        ASSERT_TRUE((*first)->add(record(n)).ok());
        EXPECT_LE(colony_keys().size(), kSize) << n;
        first_clock.advance(1.0);
      }
    });
    for (int n = 0; n < kRecords; ++n) {
      const Json list = Json::array({Json{{"threat_hash", digest(1000 + n)}, {"received_at", 9e99}}});
      ASSERT_EQ(bulk_stored((*second)->add_bulk(list), 0), 1u);
      EXPECT_LE(colony_keys().size(), kSize) << n;
      second_clock.advance(1.0);
    }
  }
  std::vector<std::string> newest;
  for (int n = kRecords - static_cast<int>(kSize) / 2; n < kRecords; ++n) {
    newest.push_back(digest(n));
    newest.push_back(digest(1000 + n));
  }
  std::vector<std::string> kept = colony_keys();
  std::sort(kept.begin(), kept.end());
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(kept, newest);
  const Json stored = file();
  EXPECT_EQ(stored["user_1"], Json({{"threat_hash", "abc"}}));
  EXPECT_EQ(stored["seed_x"], Json({{"source_node", "seed_db"}, {"received_at", 1.0}}));
  EXPECT_EQ(open(kSize)->count(), kSize + 2);
}

}  // namespace
}  // namespace oxlan::hive_link
