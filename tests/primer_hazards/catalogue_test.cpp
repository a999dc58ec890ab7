/*
 * Pins the built-in signature catalogue by position: a record is found by its place in the list,
 * and its category follows from that place. The tests share one catalogue and walk it beside a
 * table of category rules whose counts add up to 232. They rebuild id, hash and label from a row's
 * pattern and description and compare them with the stored values. Others check chosen records, a
 * digest over ids and hashes, the dictionary form and the independence of separate calls.
 * Inserting or moving a row shifts the hard-coded indices, so the table, the indices and the
 * digest change together.
 */
#include "primer_hazards/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace oxlan::primer_hazards {
namespace {

namespace text = common::text;

// Built on first use and kept until the program ends, so references into it stay valid from test
// to test. Its times come from a clock that is never advanced; the test that checks times builds
// its own records.
const std::vector<SignatureRecord>& catalogue() {
  static const common::ManualClock clock;
  static const std::vector<SignatureRecord> records = get_primer_hazards(clock);
  return records;
}

// One category as the catalogue lays it out; an empty label prefix marks the supplementary rows.
struct CategoryRule {
  std::size_t count;
  std::string_view threat_type;  // empty: each row carries its own
  // Hashed together with the pattern but not visible in the id, which starts with "seed_" in all
  // categories. It keeps equal patterns in two categories from getting the same id.
  std::string_view id_prefix;
  // True when the first 30 code points of the pattern go into the id instead of the whole pattern.
  // The hash is taken over the whole pattern either way.
  bool cut_id_input;
  std::string_view label_prefix;
  bool label_is_pattern;
  // Code points kept of kill_reason, the prefix not counted. Unused when the label takes the whole
  // pattern, hence the 0 for phishing.
  std::size_t label_cut;
  double severity;  // < 0: each row carries its own
  double confidence;
};

// The order is part of the check, since records are matched to rules by running index. Phishing
// fills indices 0 to 38 and reverse shells 39 to 60, so the first miner is index 61, which is
// record 62 in the label cases below.
const std::vector<CategoryRule>& build_order() {
  static const std::vector<CategoryRule> rules = {
      {39, "phishing", "phish_", false, "Phishing: ", true, 0, 0.8, 0.95},
      {22, "reverse_shell", "revshell_", true, "Reverse Shell: ", false, 40, 1.0, 0.98},
      {21, "crypto_miner", "miner_", false, "Crypto Miner: ", false, 40, 0.8, 0.92},
      {21, "data_exfiltration", "exfil_", true, "Data Exfiltration: ", false, 40, 1.0, 0.95},
      {21, "dns_tunneling", "dns_", true, "DNS Tunneling: ", false, 40, 0.8, 0.88},
      {16, "credential_harvesting", "cred_", true, "Credential Harvest: ", false, 40, 0.8, 0.9},
      {16, "command_injection", "cmdinj_", true, "Command Injection: ", false, 40, 1.0, 0.93},
      {16, "archive_bomb", "bomb_", true, "Archive Bomb: ", false, 40, 0.8, 0.9},
      {17, "prompt_injection", "prompt_", true, "Prompt Injection: ", false, 40, 0.8, 0.85},
      {12, "malware_download", "maldl_", true, "Malware Download: ", false, 40, 1.0, 0.94},
      {12, "privilege_escalation", "privesc_", true, "Privilege Escalation: ", false, 40, 1.0, 0.92},
      {12, "ransomware", "ransom_", true, "Ransomware: ", false, 40, 1.0, 0.96},
      {7, "", "extra_", true, "", false, 50, -1.0, 0.9},
  };
  return rules;
}

TEST(PrimerHazards, HoldsTheFixedNumberOfRecordsPerCategoryInBuildOrder) {
  ASSERT_EQ(catalogue().size(), 232u);
  EXPECT_EQ(get_primer_hazard_count(), 232);
  EXPECT_EQ(static_cast<std::size_t>(PRIMER_HAZARD_COUNT), catalogue().size());

  // Runs on across the categories instead of restarting, so a wrong count in one rule also
  // misplaces the categories after it.
  std::size_t index = 0;
  for (const CategoryRule& rule : build_order()) {
    for (std::size_t row = 0; row < rule.count; ++row, ++index) {
      // Stops the test before an out-of-range access if the rules add up to more than the
      // catalogue holds; the comparison after the loops catches the opposite case.
      ASSERT_LT(index, catalogue().size());
      if (!rule.threat_type.empty()) {
        EXPECT_EQ(catalogue()[index].threat_type, rule.threat_type) << "record " << index + 1;
      }
    }
  }
  EXPECT_EQ(index, catalogue().size());
  const std::vector<std::string> extra_types = {"spyware",     "spyware",     "credential_theft", "credential_theft",
                                                "persistence", "persistence", "defense_evasion"};
  // The first twelve counts add up to 225, so the supplementary rows are indices 225 to 231. The
  // loop above skips them because their rule names no type.
  for (std::size_t i = 0; i < extra_types.size(); ++i) {
    EXPECT_EQ(catalogue()[225 + i].threat_type, extra_types[i]);
  }
}

// A set drops duplicates, so a size of 232 means no two records share the value. For ids this
// matters most in the categories that cut the pattern: two rows there with the same first 30 code
// points would collide.
TEST(PrimerHazards, IdsHashesAndPatternsArePairwiseDifferent) {
  std::set<std::string> ids, hashes, patterns;
  for (const SignatureRecord& record : catalogue()) {
    ids.insert(record.signature_id);
    hashes.insert(record.threat_hash);
    patterns.insert(record.pattern);
  }
  EXPECT_EQ(ids.size(), 232u);
  EXPECT_EQ(hashes.size(), 232u);
  EXPECT_EQ(patterns.size(), 232u);
}

TEST(PrimerHazards, SigIdIsSeedAndTenHexDigitsOfTheDigest) {
  // The SHA-256 digest of "abc" begins ba7816bf8f, and those ten digits follow the prefix: 5 + 10
  // gives the 15 characters checked below.
  EXPECT_EQ(_sig_id("abc"), "seed_ba7816bf8f");
  EXPECT_EQ(_sig_id(""), "seed_e3b0c44298");
  for (const SignatureRecord& record : catalogue()) {
    ASSERT_EQ(record.signature_id.size(), 15u);
    EXPECT_TRUE(record.signature_id.starts_with("seed_"));
    // The search starts at 5 to step over "seed_", whose s and underscore are not hex digits.
    // Capital digits would fail too.
    EXPECT_EQ(record.signature_id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << record.signature_id;
  }
}

// Every derived value follows from the row: id, hash, label, constants, vector.
TEST(PrimerHazards, EveryRecordFollowsItsCategoryRules) {
  std::size_t index = 0;
  for (const CategoryRule& rule : build_order()) {
    for (std::size_t row = 0; row < rule.count; ++row, ++index) {
      const SignatureRecord& r = catalogue()[index];
      SCOPED_TRACE("record " + std::to_string(index + 1));
      // Rebuilds the text the id is made from. A change beyond the 30th code point of a cut
      // pattern leaves the id alone but changes the hash.
      const std::string id_input =
          std::string(rule.id_prefix) +
          std::string(rule.cut_id_input ? text::head(r.pattern, 30) : std::string_view(r.pattern));
      EXPECT_EQ(r.signature_id, _sig_id(id_input));
      EXPECT_EQ(r.threat_hash, common::sha256_hex(r.pattern));
      const std::string expected_label =
          std::string(rule.label_prefix) +
          std::string(rule.label_is_pattern ? std::string_view(r.pattern) : text::head(r.kill_reason, rule.label_cut));
      EXPECT_EQ(r.threat_label, expected_label);
      // The negative marker of the supplementary rule skips this check; their severities are
      // compared one by one in a later test.
      if (rule.severity >= 0) {
        EXPECT_EQ(r.severity, rule.severity);
      }
      EXPECT_EQ(r.confidence, rule.confidence);
      EXPECT_EQ(r.source_node, "seed_db");
      EXPECT_EQ(r.hit_count, 0);
      EXPECT_FALSE(r.pattern.empty());
      EXPECT_FALSE(r.kill_reason.empty());
      // Has to be an ASSERT, because the next line reads slot 11 and a shorter vector would be
      // read past its end.
      ASSERT_EQ(r.feature_vector.size(), 15u);
      EXPECT_EQ(r.feature_vector[11], r.severity) << "trigger_severity mirrors severity";
    }
  }
}

// Cuts count code points: an em dash is one character (three bytes).
TEST(PrimerHazards, LabelsAreCutInCodePoints) {
  struct Case {
    std::size_t record;  // counted from 1, as in the catalogue's documentation
    std::string_view label;
  };
  // Record 125 shows the difference: 40 code points of its description end in "homoglyph do" and
  // take 42 bytes, so a cut at 40 bytes would lose the "do". Labels such as that of record 62 have
  // descriptions under 40 and stay whole.
  const Case cases[] = {
      {40, "Reverse Shell: Bash interactive reverse shell via /dev/"},
      {52, "Reverse Shell: PowerShell encoded command (often revers"},
      {61, "Reverse Shell: Lua reverse shell via socket module"},
      {62, "Crypto Miner: XMR mining pool domain"},
      {82, "Crypto Miner: Unmineable multi-coin mining pool"},
      {125, "Credential Harvest: Amazon credential harvest \u2014 homoglyph do"},
      {128, "Credential Harvest: Microsoft credential harvest \u2014 homoglyph"},
      {135, "Credential Harvest: Login page on private IP (credential har"},
      {139, "Credential Harvest: Auth page on .ga domain (phishing indica"},
      {198, "Malware Download: Script download from suspicious TLD via "},
      {214, "Ransomware: AES-256 file encryption (ransomware patt"},
      {232, "Firewall flush (defense evasion)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(catalogue()[c.record - 1].threat_label, c.label) << "record " << c.record;
  }
  EXPECT_EQ(catalogue()[124].kill_reason, "Amazon credential harvest \u2014 homoglyph domain");
  EXPECT_EQ(catalogue()[0].kill_reason, "PayPal homoglyph \u2014 '1' replacing 'l'");
  // Phishing labels carry the whole pattern, path included, never cut.
  EXPECT_EQ(catalogue()[38].threat_label, "Phishing: " + catalogue()[38].pattern);
  EXPECT_TRUE(catalogue()[38].pattern.ends_with("/login"));
}

// Lengths that the record list fixes for patterns with quotes, trailing blanks and backslashes.
TEST(PrimerHazards, PatternsKeepQuotesBlanksAndBackslashes) {
  struct Case {
    std::size_t record;
    std::size_t length;
  };
  const Case cases[] = {{46, 38}, {51, 59}, {61, 26}, {52, 14}, {95, 22}, {105, 19}, {188, 25}, {192, 19}, {197, 39}};
  for (const Case& c : cases) {
    // Record numbers start at 1, so record 46 is index 45 here and in the checks below.
    EXPECT_EQ(text::length(catalogue()[c.record - 1].pattern), c.length) << "record " << c.record;
  }
  EXPECT_EQ(std::count(catalogue()[45].pattern.begin(), catalogue()[45].pattern.end(), '"'), 1);
  EXPECT_EQ(std::count(catalogue()[60].pattern.begin(), catalogue()[60].pattern.end(), '"'), 2);
  EXPECT_TRUE(catalogue()[51].pattern.ends_with(' '));
  EXPECT_TRUE(catalogue()[94].pattern.ends_with("> "));
  // Together with the four backslashes, this shows that the pattern holds its escapes as plain
  // characters and not as a real line break.
  EXPECT_EQ(catalogue()[187].pattern.find('\n'), std::string::npos);
  EXPECT_EQ(std::count(catalogue()[187].pattern.begin(), catalogue()[187].pattern.end(), '\\'), 4);
}

// The look-alike hosts shared by the phishing and credential-harvest categories are one value each.
TEST(PrimerHazards, CredentialHarvestReusesThePhishingHosts) {
  // Without a slash, find gives npos and substr returns the whole pattern. The phishing side is
  // compared uncut, so those rows must be bare hosts.
  auto host_of = [](const std::string& pattern) { return pattern.substr(0, pattern.find('/')); };
  EXPECT_EQ(host_of(catalogue()[126].pattern), catalogue()[4].pattern);   // zeros for both o
  EXPECT_EQ(host_of(catalogue()[127].pattern), catalogue()[12].pattern);  // zero for the second o
  EXPECT_EQ(host_of(catalogue()[128].pattern), catalogue()[9].pattern);   // digit one for l
  EXPECT_EQ(host_of(catalogue()[129].pattern), catalogue()[23].pattern);  // zeros for both o
  // Rows with the login path repeat earlier hosts and still get their own id and hash.
  EXPECT_EQ(catalogue()[32].pattern, catalogue()[0].pattern + "/login");
  EXPECT_EQ(catalogue()[34].pattern, catalogue()[16].pattern + "/login");
  EXPECT_EQ(catalogue()[35].pattern, catalogue()[9].pattern + "/login");
  EXPECT_EQ(catalogue()[37].pattern, catalogue()[12].pattern + "/login");
}

// Stored signature files are keyed by these ids: any change to a row or a rule shows up here.
TEST(PrimerHazards, IdsAndHashesAreStableAcrossBuilds) {
  std::string joined;
  // Order counts as well as content, so swapping two rows changes the digest. Times, labels,
  // severities and vectors stay out of it; other tests cover those.
  for (const SignatureRecord& record : catalogue()) joined += record.signature_id + ":" + record.threat_hash + "\n";
  EXPECT_EQ(common::sha256_hex(joined), "6aa470b1c155370c088566481c79129a405422904cecaa9e681492316de5e104");
  EXPECT_EQ(catalogue().front().signature_id, "seed_1724ac4f2c");
  EXPECT_EQ(catalogue().back().signature_id, "seed_7976b4c70b");
}

TEST(PrimerHazards, OneTimePerCallAndFreshRecordsEveryCall) {
  // A quarter is exact in binary, so the times can be compared with EXPECT_EQ, also after adding
  // 5.
  common::ManualClock clock(1700000000.25);
  std::vector<SignatureRecord> first = get_primer_hazards(clock);
  for (const SignatureRecord& record : first) {
    EXPECT_EQ(record.first_seen, 1700000000.25);
    EXPECT_EQ(record.last_seen, 1700000000.25);
  }
  clock.advance(5.0);
  // Writes into the first result to show that the next call does not hand out the same storage.
  first[0].feature_vector[0] = 99.0;
  first[0].pattern = "changed";
  const std::vector<SignatureRecord> second = get_primer_hazards(clock);
  ASSERT_EQ(second.size(), first.size());
  EXPECT_EQ(second[0].first_seen, 1700000005.25);
  EXPECT_EQ(second[0].feature_vector[0], 0.2);
  EXPECT_EQ(second[0].pattern, catalogue()[0].pattern);
  // Starts at 1 because record 0 of the first result was changed above.
  for (std::size_t i = 1; i < second.size(); ++i) {
    EXPECT_EQ(second[i].signature_id, first[i].signature_id);
    EXPECT_EQ(second[i].feature_vector, first[i].feature_vector);
  }
}

TEST(PrimerHazards, DictionaryFormHasThirteenKeysInFieldOrder) {
  const common::Json dict = catalogue()[156].to_dict();  // first archive-bomb record
  std::vector<std::string> keys;
  for (const auto& item : dict.items()) keys.push_back(item.key());
  // Compares the order as well as the names: an object that sorted its keys would put "confidence"
  // first.
  EXPECT_EQ(keys, (std::vector<std::string>{"signature_id", "threat_hash", "pattern", "threat_label", "threat_type",
                                            "severity", "feature_vector", "source_node", "first_seen", "last_seen",
                                            "hit_count", "kill_reason", "confidence"}));
  EXPECT_TRUE(dict["hit_count"].is_number_integer());
  EXPECT_TRUE(dict["severity"].is_number_float());
  EXPECT_EQ(dict["threat_type"], "archive_bomb");
  EXPECT_EQ(dict["kill_reason"], "Known zip bomb file name");
  // Zeros stay floating-point in the stored text; hit_count stays an integer.
  EXPECT_EQ(common::dumps(dict["feature_vector"]),
            "[0.1, 0.2, 0.33, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.2, 0.0, 0.8, 0.3, 1.0, 0.5]");
  EXPECT_EQ(common::dumps(dict["hit_count"]), "0");
  // Archive-bomb rows 1 and 2 share a description but nothing derived from the pattern.
  const SignatureRecord& second = catalogue()[157];
  // The label comes from the shared description, the id from the pattern, so one matches and the
  // other differs.
  EXPECT_EQ(second.threat_label, catalogue()[156].threat_label);
  EXPECT_NE(second.signature_id, catalogue()[156].signature_id);
}

TEST(PrimerHazards, SupplementaryRowsCarryTheirOwnSeverityAndVector) {
  const double severities[] = {0.8, 0.8, 1.0, 1.0, 0.8, 0.5, 0.8};
  for (std::size_t i = 0; i < 7; ++i) {
    const SignatureRecord& r = catalogue()[225 + i];
    EXPECT_EQ(r.severity, severities[i]);
    // Holds only while these descriptions fit into 50 code points; "Firewall flush (defense
    // evasion)" has 32.
    EXPECT_EQ(r.threat_label, r.kill_reason) << "no prefix, description shorter than 50";
  }
  EXPECT_EQ(catalogue()[227].feature_vector[2], 0.13);
  // These two rows share the type credential_theft and severity 1.0, so their vectors cannot be
  // derived from those two values alone.
  EXPECT_NE(catalogue()[227].feature_vector, catalogue()[228].feature_vector);
}

}  // namespace
}  // namespace oxlan::primer_hazards
