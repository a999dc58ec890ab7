/*
 * Runs the kin_recall module of the oxlan-module program in a temporary home and compares its exit
 * code, standard output and standard error with fixed texts, character for character. Any change
 * to the demo's wording, scores or order of log lines therefore needs the same change here.
 */
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace oxlan::kin_recall {
namespace {

// The figures at the end follow from the script: three added signatures and one merged make 4, and
// the three pattern tests make 3 lookups, 2 of them matches, hence 66.7. The two hash lookups are
// not counted.
const char* const kExpectedOutput = R"(============================================================
  OXLAN THREAT PATTERN DATABASE — DEMO
============================================================

--- Adding known threat signatures ---
  Added: CryptoMiner-A
  Added: DataExfil-B
  Added: ZipBomb-42

--- Pattern Matching Tests ---

  Test 1: CryptoMiner variant (modified but similar)
  ✅ MATCHED: CryptoMiner-A (match: 0.999)

  Test 2: Safe PDF document (should NOT match)
  ✅ No match (correct — this is a safe file)

  Test 3: Zip bomb variant (different size, same behavior)
  ✅ MATCHED: ZipBomb-42 (match: 0.999)

  Test 4: Exact hash lookup
  ✅ Hash abc123 → CryptoMiner-A
  ✅ Hash unknown → None

--- Colony Merge: Receiving signatures from peers ---
  Merged 1 new signatures from colony

--- Threat Pattern Database Stats ---
  total_signatures: 4
  total_lookups: 3
  total_matches: 2
  total_misses: 1
  match_rate: 66.7
  match_threshold: 0.8

============================================================
  ALL THREAT PATTERN DEMOS PASSED
============================================================
)";

// The merged signature takes the next id in line, threat_004.
const char* const kExpectedLog = R"(INFO | oxlan.threats | New threat signature: threat_001 [CryptoMiner-A]
INFO | oxlan.threats | New threat signature: threat_002 [DataExfil-B]
INFO | oxlan.threats | New threat signature: threat_003 [ZipBomb-42]
WARNING | oxlan.threats | THREAT MATCH: CryptoMiner-A (score=0.999, threshold=0.85)
WARNING | oxlan.threats | THREAT MATCH: ZipBomb-42 (score=0.999, threshold=0.85)
INFO | oxlan.threats | New threat signature: threat_004 [ReverseShell-C]
)";

TEST(Demo, PrintsTheScriptedRunAndLeavesNothingBehind) {
  const testing::TempDir home;
  // The second run uses the same home, so signatures kept from the first would show up in its ids
  // and totals.
  for (int run = 0; run < 2; ++run) {
    const testing::ProgramRun result = testing::run_program("oxlan-module", {"kin_recall"}, home.path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, kExpectedOutput);
    EXPECT_EQ(result.err, kExpectedLog);
  }
  // The user's own store is never touched.
  EXPECT_FALSE(std::filesystem::exists(home / ".oxlan"));
}

}  // namespace
}  // namespace oxlan::kin_recall
