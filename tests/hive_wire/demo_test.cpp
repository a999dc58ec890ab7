/*
 * Runs the hive_wire demo as a separate program and compares its complete output with a fixed
 * transcript. The message id and the signature change between runs, so they are first cut out by
 * pattern and replaced with placeholders. A second run shows that the rest is repeatable and the
 * id is not.
 */
#include <gtest/gtest.h>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "support/test_support.hpp"

namespace oxlan::hive_wire {
namespace {

// The record's identifier and signature are new in every run: "<id>" and "<sig>" stand for them.
const char* const kExpectedOutput = R"(============================================================
  OXLAN COLONY THREAT PROTOCOL — DEMO
============================================================

--- Node Reputation ---
  node_tokyo: TRUSTED (score=0.64)
  node_london: UNTRUSTED (score=0.00)
  node_nyc: UNTRUSTED (score=0.00)

--- Threat Broadcast Creation and Propagation ---
  Node A created threat broadcast: CryptoMiner-A
  Message ID: <id>
  Signed: <sig>...
  Signature valid: True

  Node B received: True
  Node B threats received: 1
  Node B pending relays: 1
  Node C received relay: True (hop=1)
  Node C threats received: 1

--- Duplicate Prevention ---
  Node B re-receive same message: False (should be False)

--- Untrusted Node Rejection ---
  Message from untrusted node: False (should be False)

--- TTL Expiry ---
  Expired message: True (should be True)
  Acceptance of expired: False (should be False)

--- Reputation: False Positive Penalty ---
  node_london after 3 false positives: UNTRUSTED (score=0.00)

--- Colony Stats ---
  node_tokyo: received=0 relayed=0 dropped=0
  node_london: received=3 relayed=1 dropped=2
  node_nyc: received=2 relayed=1 dropped=1

  Reputation stats: {'total_nodes': 4, 'trust_distribution': {'UNTRUSTED': 3, 'PROBATIONARY': 0, 'TRUSTED': 1, 'VERIFIED': 0, 'CORE': 0}}

============================================================
  ALL HIVE WIRE DEMOS PASSED
============================================================
)";

TEST(Demo, PrintsTheFortyFourLineTranscript) {
  const testing::TempDir home;
  std::string first_id;
  // In the first run `first_id` is still empty, so the check that ids differ starts to count in
  // the second.
  for (int run = 0; run < 2; ++run) {
    const testing::ProgramRun result = testing::run_program("oxlan-module", {"hive_wire"}, home.path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(common::text::split(result.out, "\n").size(), 45u);  // 44 lines and the final newline
    const auto id = common::Regex::must("Message ID: ([0-9a-f]{8}-[0-9a-f]{3})\n").search(result.out);
    const auto sig = common::Regex::must("Signed: ([0-9a-f]{16})\\.\\.\\.\n").search(result.out);
    // Stops here if either pattern is absent, because the offsets below are read from the matches.
    ASSERT_TRUE(id && sig);
    std::string normalised = result.out;
    // The signature is replaced before the id because it comes later in the text: shortening the
    // id from 12 characters to 4 first would shift the signature's offset. In `groups`, index 0 is
    // the first bracketed group, while group() below counts it as 1.
    normalised.replace(sig->groups[0]->first, 16, "<sig>");
    normalised.replace(id->groups[0]->first, 12, "<id>");
    EXPECT_EQ(normalised, kExpectedOutput);
    const std::string this_id(id->group(result.out, 1));
    EXPECT_NE(this_id, first_id);
    first_id = this_id;
    // The whole error stream is compared, so any further warning from the demo would fail the
    // test.
    EXPECT_EQ(result.err, "WARNING | oxlan.colony.reputation | Node node_london permanently untrusted: 3 warnings\n");
  }
  EXPECT_FALSE(std::filesystem::exists(home / ".oxlan"));
}

}  // namespace
}  // namespace oxlan::hive_wire
