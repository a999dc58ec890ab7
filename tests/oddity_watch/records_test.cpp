#include "oddity_watch/records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "oddity_watch/config.hpp"

namespace oxlan::oddity_watch {
namespace {

TEST(AnomalyConfig, DefaultsInFieldOrder) {
  EXPECT_EQ(common::dumps(AnomalyConfig{}.to_dict()),
            R"({"loop_threshold": 0.7, "rate_spike_multiplier": 5.0, "stall_timeout": 300.0, )"
            R"("max_requests_per_minute": 60, "cpu_violation_seconds": 30.0})");
}

TEST(AnomalyConfig, FromDictTakesNamedFieldsAsGiven) {
  const auto config = AnomalyConfig::from_dict(
      Json{{"rate_spike_multiplier", 5}, {"max_requests_per_minute", 10.5}, {"no_such_field", "x"}});
  ASSERT_TRUE(config.ok()) << config.error();
  // Whole numbers stay whole and reals stay real, in reports and in message texts.
  EXPECT_EQ(common::dumps(config->to_dict()),
            R"({"loop_threshold": 0.7, "rate_spike_multiplier": 5, "stall_timeout": 300.0, )"
            R"("max_requests_per_minute": 10.5, "cpu_violation_seconds": 30.0})");
  EXPECT_EQ(config->rate_spike_multiplier.value(), 5.0);
  EXPECT_EQ(config->rate_spike_multiplier.text(), "5");
  EXPECT_EQ(config->max_requests_per_minute.text(), "10.5");

  EXPECT_EQ(*AnomalyConfig::from_dict(Json::object()), AnomalyConfig{});
  // No range checks: zero and negative values are used as they are.
  EXPECT_EQ(AnomalyConfig::from_dict(Json{{"stall_timeout", -1}})->stall_timeout.value(), -1.0);
}

TEST(AnomalyConfig, FromDictRefusesValuesThatAreNoNumbers) {
  for (const Json& data : {Json{{"loop_threshold", "0.7"}}, Json{{"stall_timeout", true}},
                           Json{{"cpu_violation_seconds", nullptr}}, Json::array({1}), Json("x")}) {
    const auto config = AnomalyConfig::from_dict(data);
    EXPECT_FALSE(config.ok()) << data.dump();
  }
  EXPECT_NE(AnomalyConfig::from_dict(Json{{"stall_timeout", "x"}}).error().find("stall_timeout"), std::string::npos);
}

TEST(Threshold, ComparesCountsExactly) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(Threshold(60).exceeded_by(60));
  EXPECT_TRUE(Threshold(60).exceeded_by(61));
  EXPECT_TRUE(Threshold(60.5).exceeded_by(61));
  EXPECT_FALSE(Threshold(huge).exceeded_by(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(Threshold(huge).text(), "18446744073709551615");
  EXPECT_FALSE(Threshold(std::numeric_limits<double>::quiet_NaN()).exceeded_by(1000));
  EXPECT_EQ(Threshold(1e16).text(), "1e+16");
}

TEST(AnomalyAlert, ToDictHasFiveKeysAndCopiesDetails) {
  AnomalyAlert alert{"STALLED", "LOW", "idle", 1700000000.5, Json{{"idle_seconds", 300.0}}};
  Json dict = alert.to_dict();
  dict["details"]["idle_seconds"] = 1.0;
  EXPECT_EQ(alert.details["idle_seconds"], 300.0);
  EXPECT_EQ(common::dumps(alert.to_dict()),
            R"({"alert_type": "STALLED", "severity": "LOW", "message": "idle", "timestamp": 1700000000.5, )"
            R"("details": {"idle_seconds": 300.0}})");
}

TEST(AnomalyAction, FromDictReadsThreeKeys) {
  const auto full =
      AnomalyAction::from_dict(Json{{"type", "net_connect"}, {"target", "https://x"}, {"timestamp", 12}, {"pid", 4}});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->type, "net_connect");
  EXPECT_EQ(full->target, "https://x");
  EXPECT_EQ(full->timestamp, 12.0);

  const auto bare = AnomalyAction::from_dict(Json{{"timestamp", nullptr}});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->type, "");
  EXPECT_EQ(bare->target, "");
  EXPECT_FALSE(bare->timestamp.has_value());

  for (const Json& bad : {Json{{"type", 1}}, Json{{"target", Json::array()}}, Json{{"timestamp", "now"}},
                          Json{{"timestamp", false}}, Json::array()}) {
    EXPECT_FALSE(AnomalyAction::from_dict(bad).ok()) << bad.dump();
  }
}

}  // namespace
}  // namespace oxlan::oddity_watch
