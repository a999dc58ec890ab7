/*
 * Checks the record a scan fills in: its starting values, its JSON form and the way its level
 * moves. Findings and level are separate fields: is_safe() answers from the level, and to_dict()
 * builds a map that no longer shares anything with the record. raise_to() keeps the higher of two
 * levels, in the order clean, suspicious, malicious, blocked.
 */
#include "gate_probe/scan_result.hpp"

#include <gtest/gtest.h>

#include "common/json_text.hpp"

namespace oxlan::gate_probe {
namespace {

TEST(ScanResultTest, EmptyRecordIsCleanAndShowsEveryFieldInOrder) {
  const ScanResult result;
  EXPECT_TRUE(result.is_safe());
  // The whole text is compared, so the order of the keys counts, and a zero double must print as
  // 0.0 where the integer size prints as 0.
  EXPECT_EQ(common::dumps(result.to_dict()),
            R"({"threat_level": "CLEAN", "threats": [], "file_type": "", "file_size": 0, "entropy": 0.0, )"
            R"("sha256": "", "scan_time_ms": 0.0})");
}

TEST(ScanResultTest, RecordsOwnTheirFindingsAndTheMapIsACopy) {
  ScanResult first;
  const ScanResult second;
  first.threats.push_back("x");
  EXPECT_TRUE(second.threats.empty());
  EXPECT_TRUE(first.is_safe()) << "findings alone do not make a result unsafe";

  first.threat_level = ThreatLevel::kBlocked;
  Json map = first.to_dict();
  EXPECT_EQ(map["threat_level"], "BLOCKED");
  map["threats"].push_back("y");
  EXPECT_EQ(first.threats.size(), 1u);

  ScanResult suspicious;
  suspicious.threat_level = ThreatLevel::kSuspicious;
  EXPECT_FALSE(suspicious.is_safe());
}

TEST(ScanResultTest, RaisingNeverLowersTheLevel) {
  struct Case {
    ThreatLevel start;
    ThreatLevel raise;
    ThreatLevel expected;
  };
  // The last three rows ask for a level below the starting one, which must then stay as it is.
  const Case cases[] = {
      {ThreatLevel::kClean, ThreatLevel::kSuspicious, ThreatLevel::kSuspicious},
      {ThreatLevel::kSuspicious, ThreatLevel::kMalicious, ThreatLevel::kMalicious},
      {ThreatLevel::kBlocked, ThreatLevel::kSuspicious, ThreatLevel::kBlocked},
      {ThreatLevel::kBlocked, ThreatLevel::kMalicious, ThreatLevel::kBlocked},
      {ThreatLevel::kMalicious, ThreatLevel::kSuspicious, ThreatLevel::kMalicious},
  };
  for (const auto& c : cases) {
    ScanResult result;
    result.threat_level = c.start;
    result.raise_to(c.raise);
    EXPECT_EQ(result.threat_level, c.expected) << to_string(c.start) << " raised to " << to_string(c.raise);
  }
}

TEST(ScanResultTest, LevelNamesRoundTrip) {
  for (const auto level :
       {ThreatLevel::kClean, ThreatLevel::kSuspicious, ThreatLevel::kMalicious, ThreatLevel::kBlocked}) {
    EXPECT_EQ(threat_level_from_string(to_string(level)), level);
  }
  // Names are matched with case: "CLEAN" is read back, "clean" gives no value.
  EXPECT_FALSE(threat_level_from_string("clean").has_value());
  EXPECT_LT(value(ThreatLevel::kClean), value(ThreatLevel::kBlocked));
}

}  // namespace
}  // namespace oxlan::gate_probe
