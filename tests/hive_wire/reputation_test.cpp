/*
 * Checks how reports about a node turn into a score and a trust level, and how the book of nodes
 * stays within its capacity. Reports and look-ups go to a ReputationEngine under a node id, which
 * enters the node if it is new; the tests then read the node's record back. A manual clock
 * supplies the first and last times seen, so a test creates the node before it moves the clock to
 * give it an age. Exclusion after three false positives overrides the score and is checked apart
 * from the ordinary cases.
 */
#include "hive_wire/reputation.hpp"

#include <gtest/gtest.h>

#include "common/py_format.hpp"

namespace oxlan::hive_wire {
namespace {

constexpr double kReputationNow = 1700000000.0;
constexpr double kDay = 86400.0;

TEST(TrustLevel, NamesAndValues) {
  const char* names[] = {"UNTRUSTED", "PROBATIONARY", "TRUSTED", "VERIFIED", "CORE"};
  // The number of a level is also its index in kTrustLevels, and values just outside 0 to 4 are
  // refused with an error.
  for (std::int64_t value = 0; value < 5; ++value) {
    const auto level = trust_level_from_value(value);
    ASSERT_TRUE(level.ok());
    EXPECT_EQ(to_string(*level), names[value]);
    EXPECT_EQ(kTrustLevels[static_cast<std::size_t>(value)], *level);
  }
  EXPECT_FALSE(trust_level_from_value(5).ok());
  EXPECT_FALSE(trust_level_from_value(-1).ok());
}

TEST(ReputationEngine, UnknownNodeIsEnteredAsUntrusted) {
  const common::ManualClock clock(kReputationNow);
  ReputationEngine engine(clock);
  EXPECT_EQ(common::py_repr(engine.get_stats()),
            "{'total_nodes': 0, 'trust_distribution': {'UNTRUSTED': 0, 'PROBATIONARY': 0, 'TRUSTED': 0, "
            "'VERIFIED': 0, 'CORE': 0}}");
  EXPECT_FALSE(engine.should_accept("stranger"));
  EXPECT_EQ(engine.get_trust_level("other"), TrustLevel::UNTRUSTED);
  // Merely asking about a node enters it: the two questions above account for both nodes.
  EXPECT_EQ(engine.get_stats()["total_nodes"], 2);
  EXPECT_EQ(engine.get_stats()["trust_distribution"]["UNTRUSTED"], 2);

  const NodeReputation& fresh = engine.get_or_create("stranger");
  // With no reports there is nothing to divide by, and the accuracy is defined as 0.
  EXPECT_EQ(fresh.accuracy(), 0.0);
  EXPECT_EQ(common::py_repr(fresh.to_dict()),
            "{'node_id': 'stranger', 'trust_level': 'UNTRUSTED', 'reputation_score': 0.0, 'total_reports': 0, "
            "'accurate_reports': 0, 'false_positives': 0, 'false_negatives': 0, 'first_seen': 1700000000.0, "
            "'last_seen': 1700000000.0, 'warnings': 0}");
}

TEST(ReputationEngine, ScoresAndLevels) {
  struct Case {
    const char* name;
    int accurate;
    int false_positives_first;
    double age_days;
    double score;
    TrustLevel level;
  };
  // The scores fit 0.6 for accuracy, up to 0.2 for reports (full at 50) and up to 0.2 for age
  // (full at 30 days). Ten accurate reports after 15 days give 0.6 + 0.04 + 0.1 = 0.74. Two false
  // positives and one accurate report give 0.2 + 0.012, less 0.1, which is 0.112; a lone false
  // positive ends at 0, not below.
  const Case cases[] = {
      {"one accurate report", 1, 0, 0.0, 0.604, TrustLevel::TRUSTED},
      {"fifty accurate reports, new", 50, 0, 0.0, 0.8, TrustLevel::TRUSTED},
      {"fifty accurate reports, 30 days old", 50, 0, 30.0, 1.0, TrustLevel::CORE},
      {"ten accurate reports, 15 days old", 10, 0, 15.0, 0.74, TrustLevel::TRUSTED},
      {"one false positive", 0, 1, 0.0, 0.0, TrustLevel::UNTRUSTED},
      {"two false positives, then one accurate", 1, 2, 0.0, 0.112, TrustLevel::UNTRUSTED},
  };
  for (const Case& c : cases) {
    common::ManualClock clock(kReputationNow);
    ReputationEngine engine(clock);
    // Entered before the clock moves, so that first_seen lies age_days in the past when the
    // reports arrive.
    engine.get_or_create("node");
    clock.advance(c.age_days * kDay);
    for (int i = 0; i < c.false_positives_first; ++i) engine.report_false_positive("node");
    for (int i = 0; i < c.accurate; ++i) engine.report_accurate("node");
    const NodeReputation& node = engine.get_or_create("node");
    EXPECT_NEAR(node.reputation_score, c.score, 1e-12) << c.name;
    EXPECT_EQ(node.trust_level, c.level) << c.name;
    EXPECT_EQ(engine.should_accept("node"), c.level != TrustLevel::UNTRUSTED) << c.name;
    EXPECT_EQ(node.warnings, c.false_positives_first) << c.name;
    EXPECT_EQ(node.last_seen, kReputationNow + c.age_days * kDay) << c.name;
  }
}

TEST(ReputationEngine, ThirdFalsePositiveExcludesForGood) {
  common::LogCapture log;
  const common::ManualClock clock(kReputationNow);
  ReputationEngine engine(clock);
  for (int i = 0; i < 10; ++i) engine.report_accurate("node\x1b[31m");
  engine.report_false_positive("node\x1b[31m");
  engine.report_false_positive("node\x1b[31m");
  // The first two false positives are silent; the third and each later one log a warning with the
  // running count.
  EXPECT_TRUE(log.records().empty());
  engine.report_false_positive("node\x1b[31m");
  engine.report_false_positive("node\x1b[31m");
  // The id came from a peer: its control characters are shown escaped.
  EXPECT_EQ(log.text(),
            "WARNING:oxlan.colony.reputation:Node node\\x1b[31m permanently untrusted: 3 warnings\n"
            "WARNING:oxlan.colony.reputation:Node node\\x1b[31m permanently untrusted: 4 warnings\n");
  // Reports go on being counted after exclusion, giving 10 + 100 accurate and 4 false ones, 114 in
  // all, but they no longer raise the score or the level.
  for (int i = 0; i < 100; ++i) engine.report_accurate("node\x1b[31m");
  const NodeReputation& node = engine.get_or_create("node\x1b[31m");
  EXPECT_EQ(node.trust_level, TrustLevel::UNTRUSTED);
  EXPECT_EQ(node.reputation_score, 0.0);
  EXPECT_EQ(node.total_reports, 114);
  EXPECT_EQ(node.accurate_reports, 110);
  EXPECT_FALSE(engine.should_accept("node\x1b[31m"));
}

TEST(ReputationEngine, BookIsCappedButKeepsReportedAndExcludedNodes) {
  const common::LogCapture quiet;
  common::ManualClock clock(kReputationNow);
  // Room for four nodes: the two reported ones stay, and the thousand strangers take turns in the
  // other two places.
  ReputationEngine engine(clock, 4);
  engine.report_accurate("trusted");
  for (int i = 0; i < 3; ++i) engine.report_false_positive("excluded");
  for (int i = 0; i < 1000; ++i) {
    // Moving the clock gives each stranger its own time, so which one is oldest is not left to a
    // tie.
    clock.advance(1.0);
    EXPECT_FALSE(engine.should_accept("made-up-" + std::to_string(i)));
  }
  EXPECT_EQ(engine.size(), 4u);
  EXPECT_EQ(engine.get_or_create("trusted").accurate_reports, 1);
  EXPECT_EQ(engine.get_or_create("excluded").warnings, 3);

  // With no report-less node left, the node heard of longest ago goes; never an excluded one.
  engine.report_accurate("made-up-998");
  engine.report_accurate("made-up-999");
  engine.get_or_create("newcomer");
  EXPECT_EQ(engine.size(), 4u);
  EXPECT_EQ(engine.get_or_create("excluded").warnings, 3);
  EXPECT_EQ(engine.get_or_create("made-up-999").accurate_reports, 1);
}

}  // namespace
}  // namespace oxlan::hive_wire
