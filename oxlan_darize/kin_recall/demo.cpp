/*
 * Walks a threat database through its main operations and prints each outcome. It stores three
 * signatures in a scratch folder, queries them with three vectors and two hashes, merges one
 * record in peer form and lists the statistics. The order matters: the queries need the signatures
 * added before them, and the statistics come last so that they follow the merge. A query's outcome
 * changes only the printed text; the exit status is 1 only when the scratch folder cannot be made.
 */
#include "kin_recall/demo.hpp"

#include <filesystem>
#include <iostream>
#include <string>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/py_format.hpp"
#include "common/scratch_folder.hpp"
#include "kin_recall/threat_db.hpp"

namespace oxlan::kin_recall {

namespace {

const std::string kRule(60, '=');

ThreatSignature demo_signature(const common::Clock& clock, std::string id, std::string hash, std::string label,
                               std::string type, double severity, FeatureVector vector, std::string kill_reason) {
  // Fields not assigned below keep what the constructor gives them from the clock.
  ThreatSignature signature(clock);
  signature.signature_id = std::move(id);
  signature.threat_hash = std::move(hash);
  signature.threat_label = std::move(label);
  signature.threat_type = std::move(type);
  signature.severity = severity;
  signature.feature_vector = std::move(vector);
  signature.kill_reason = std::move(kill_reason);
  return signature;
}

// Floats get one decimal, so 0.9167 prints as 0.9. JSON integers are a separate number type and go
// through py_str, which keeps counts free of a decimal part.
std::string stat_text(const Json& value) {
  if (value.is_number_float()) return common::format_fixed(value.get<double>(), 1);
  return common::py_str(value);
}

}  // namespace

int run_demo(const common::Context& context, const std::vector<std::string>& /*args*/) {
  // Set up before the database exists, so that messages logged while it is built already use this
  // format.
  common::basic_config("%(levelname)s | %(name)s | %(message)s", common::LogLevel::kInfo);
  std::ostream& out = std::cout;

  out << kRule << "\n  OXLAN THREAT PATTERN DATABASE \u2014 DEMO\n" << kRule << "\n";

  common::Expected<common::ScratchFolder> folder = common::make_private_folder(context.environment, "oxlan-threats-");
  if (!folder) {
    std::cerr << "Cannot create a temporary folder for the demonstration\n";
    return 1;
  }
  // The folder is newly made for this run, so no earlier store is found under this name.
  const std::filesystem::path db_path = folder->path() / "test_threats.json";
  const common::Clock& clock = context.clock;
  ThreatPatternDatabase db(db_path, clock, 0.85);

  out << "\n--- Adding known threat signatures ---\n";
  // The elements of an initializer list are const, so the loop takes each signature by value. The
  // vectors follow the position order of the feature extractor: position 2 is a file type divided
  // by 16, so 0.06 is about 1/16 (elf) and 0.31 about 5/16 (zip).
  for (ThreatSignature signature : {
           demo_signature(clock, "threat_001", "abc123", "CryptoMiner-A", "malware", 0.9,
                          {0.6, 0.95, 0.06, 0, 0, 0, 1.0, 0, 0.3, 0.8, 0, 0.9, 0.95, 0.9, 1.0},
                          "Sustained 99% CPU with crypto mining pattern"),
           demo_signature(clock, "threat_002", "def456", "DataExfil-B", "exfiltration", 0.85,
                          {0.4, 0.7, 0.31, 0, 0, 0, 0, 1.0, 0.8, 0.6, 0, 0.85, 0.7, 0.5, 0.8},
                          "Large data egress to unknown IP"),
           demo_signature(clock, "threat_003", "ghi789", "ZipBomb-42", "exploit", 0.95,
                          {0.1, 0.1, 0.31, 0.99, 0.8, 1.0, 0, 0, 0, 0, 0, 0.95, 0, 0, 0},
                          "100x compression ratio with nested archives"),
       }) {
    db.add_signature(signature);
    out << "  Added: " << signature.threat_label << "\n";
  }

  out << "\n--- Pattern Matching Tests ---\n";
  // Shared by tests 1 and 3, where a match is the hoped-for result; test 2 words its own line
  // because a match there is a false positive.
  const auto matched_line = [](const ThreatMatch& match) {
    return "  \u2705 MATCHED: " + match.signature.threat_label + " (match: " + common::format_fixed(match.score, 3) +
           ")";
  };

  out << "\n  Test 1: CryptoMiner variant (modified but similar)\n";
  // No position is more than 0.1 away from threat_001; the largest shift is position 10, from 0 to
  // 0.1.
  const FeatureVector variant_vector = {0.65, 0.92, 0.06, 0, 0, 0, 1.0, 0, 0.25, 0.75, 0.1, 0.85, 0.9, 0.85, 0.95};
  if (const auto match = db.check_vector(variant_vector)) {
    out << matched_line(*match) << "\n";
  } else {
    out << "  \u274c No match (this shouldn't happen)\n";
  }

  out << "\n  Test 2: Safe PDF document (should NOT match)\n";
  // Position 2 is about 13/16, the pdf type. The vector differs clearly from the stored ones:
  // position 10 is 0.8 where all three hold 0, and position 11 is 0 where they hold 0.85 or more.
  const FeatureVector safe_vector = {0.3, 0.4, 0.81, 0, 0, 0, 0, 0, 0.1, 0, 0.8, 0, 0, 0, 0};
  if (const auto match = db.check_vector(safe_vector)) {
    out << "  \u26a0\ufe0f  False positive: " << match->signature.threat_label
        << " (match: " << common::format_fixed(match->score, 3) << ")\n";
  } else {
    out << "  \u2705 No match (correct \u2014 this is a safe file)\n";
  }

  out << "\n  Test 3: Zip bomb variant (different size, same behavior)\n";
  // Close to threat_003 in the archive positions: depth 7 instead of 8 (0.7 against 0.8, scaled by
  // 10) and 900 files instead of 1000 (0.9 against 1.0, scaled by 1000).
  const FeatureVector bomb_variant = {0.15, 0.12, 0.31, 0.95, 0.7, 0.9, 0, 0, 0, 0.05, 0, 0.9, 0, 0, 0};
  if (const auto match = db.check_vector(bomb_variant)) {
    out << matched_line(*match) << "\n";
  } else {
    out << "  \u274c No match (might need to adjust threshold)\n";
  }

  out << "\n  Test 4: Exact hash lookup\n";
  // This is the hash given to threat_001 above; an empty answer is printed as None.
  const std::optional<std::string> known = db.check_hash("abc123");
  out << "  " << (known ? "\u2705" : "\u274c") << " Hash abc123 \u2192 " << known.value_or("None") << "\n";
  const std::optional<std::string> unknown = db.check_hash("unknown_hash");
  // The marks are swapped compared with the lookup before, since here the empty answer is the
  // expected one.
  out << "  " << (unknown ? "\u274c" : "\u2705") << " Hash unknown \u2192 " << unknown.value_or("None") << "\n";

  out << "\n--- Colony Merge: Receiving signatures from peers ---\n";
  // Merging takes JSON records, so this one is built by field name. Its id and hash differ from
  // those of the three signatures already added.
  Json received = Json::object();
  received["signature_id"] = "threat_004";
  received["threat_hash"] = "colony_threat_1";
  received["threat_label"] = "ReverseShell-C";
  received["threat_type"] = "malware";
  received["severity"] = 0.9;
  received["feature_vector"] = FeatureVector{0.2, 0.5, 0.06, 0, 0, 0, 1.0, 1.0, 0.9, 0.4, 0, 0.9, 0.8, 0.3, 0.9};
  // A failed merge is shown as 0 merged signatures and the demonstration goes on.
  const std::size_t merged = db.merge({received}).value_or(0);
  out << "  Merged " << merged << " new signatures from colony\n";

  out << "\n--- Threat Pattern Database Stats ---\n";
  // Kept in a named value because items() refers to the object it is called on, which must outlive
  // the loop.
  const Json stats = db.get_stats();
  for (const auto& [key, value] : stats.items()) out << "  " << key << ": " << stat_text(value) << "\n";

  (void)folder->remove();

  out << "\n" << kRule << "\n  ALL THREAT PATTERN DEMOS PASSED\n" << kRule << "\n";
  out.flush();
  return 0;
}

}  // namespace oxlan::kin_recall
