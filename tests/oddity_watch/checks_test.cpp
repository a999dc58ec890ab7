/*
 * Pins when the detector's checks for loops, rate spikes, request bursts, idle time and resource
 * use fire, and what their alerts say. A Watch joins a detector to a clock the test moves by hand,
 * and act() feeds in one action and returns the alerts it raised. Loop, spike and burst alerts
 * come out of act(), while idle time and resource use are checked by direct calls that are given
 * the time or the readings. The action window, the minute counts and the recorded alerts build up
 * inside a Watch, so the order of calls matters and separate cases use separate ones.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "helpers.hpp"

namespace oxlan::oddity_watch {
namespace {

using testing::kStart;
using testing::types_of;
using testing::Watch;
using Types = std::vector<std::string>;

TEST(CheckLoop, TenthIdenticalActionRaisesAndEveryFurtherOneAgain) {
  Watch w;
  // Nine equal actions stay quiet although their share is already 100 percent, because the window
  // must hold ten before it is judged. The query is left out of the comparison, so n=0 to n=9
  // count as one address.
  for (int i = 0; i < 9; ++i)
    EXPECT_TRUE(w.act("net_connect", "https://api.example.com/poll?n=" + std::to_string(i)).empty());
  w.clock.advance(2.5);
  // The action is dated 100 seconds back, yet the alert carries the clock's time, kStart plus the
  // 2.5 seconds advanced above.
  const auto raised = w.act("net_connect", "https://api.example.com/poll?n=9", kStart - 100.0);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(common::dumps(raised[0].to_dict()),
            R"({"alert_type": "LOOP_DETECTED", "severity": "HIGH", )"
            R"("message": "Your bot appears to be stuck in a loop - repeating the same action", )"
            R"("timestamp": 1700000002.5, "details": {"repeated_action": "https://api.example.com/poll", )"
            R"("ratio": 1.0, "threshold": 0.7, "window_size": 10}})");
  EXPECT_EQ(w.detector.alerts().size(), 1u);
  EXPECT_EQ(types_of(w.act("net_connect", "https://api.example.com/poll")), Types{"LOOP_DETECTED"});
  EXPECT_EQ(w.detector.alerts().size(), 2u);
}

TEST(CheckLoop, ShareOfTheWindowAndTieBreak) {
  struct Case {
    double threshold;
    std::vector<std::string> targets;
    std::optional<std::string> repeated;
    double ratio;
  };
  // Seven of ten gives exactly 0.7, which is enough at a threshold of 0.7, while the six of ten
  // below stay quiet.
  const std::vector<std::string> seven_of_ten = {"a", "b", "a", "a", "c", "a", "a", "d", "a", "a"};
  const std::vector<std::string> six_of_ten = {"a", "b", "a", "a", "c", "a", "e", "d", "a", "a"};
  // Five of each, and "a" reaches five first, at the ninth action. The answer is still "b",
  // because a tie goes to the key that stands first in the window.
  const std::vector<std::string> halves = {"b", "a", "b", "a", "b", "a", "b", "a", "a", "b"};
  const Case cases[] = {
      {0.7, seven_of_ten, "a", 0.7},
      {0.7, six_of_ten, std::nullopt, 0},
      {0.5, {"A", "A", "A", "A", "A", "B", "B", "B", "B", "B"}, "A", 0.5},
      {0.5, halves, "b", 0.5},
      {0.7, std::vector<std::string>(10, ""), "", 1.0},
      {0.0, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, "a", 0.1},
  };
  for (const auto& c : cases) {
    Watch w(AnomalyConfig{.loop_threshold = c.threshold});
    std::vector<AnomalyAlert> last;
    // Earlier results are dropped, since each case is judged by its last action, the one that
    // fills the window to ten.
    for (const auto& target : c.targets) last = w.act("other", target, kStart);
    if (!c.repeated) {
      EXPECT_TRUE(last.empty()) << c.threshold;
      continue;
    }
    ASSERT_EQ(last.size(), 1u) << c.threshold;
    EXPECT_EQ(last[0].details["repeated_action"], *c.repeated);
    EXPECT_EQ(last[0].details["ratio"], c.ratio);
    EXPECT_EQ(last[0].details["threshold"], c.threshold);
  }
}

TEST(CheckLoop, AgreesWithACountOverTheWindowAsItSlides) {
  // Keys come and go from a full window; the grouped counts must match a plain recount.
  Watch w(AnomalyConfig{.loop_threshold = 0.0});
  // A fixed seed gives the same sequence on each run, so the index printed on a failure can be
  // reproduced.
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) {
    // Sixty keys give low counts and many ties, three give high counts, and twelve lie between.
    // Changing the pool in mid-run makes keys die out of the window and new ones take the lead.
    const int pool = i < 1000 ? 60 : (i < 2000 ? 3 : 12);
    const auto raised = w.act("command", "tool" + std::to_string(random() % pool) + " --flag", kStart);
    const auto window = w.detector.action_window();
    // Below ten actions no loop is reported. From then on the threshold of 0 makes each action
    // raise an alert, so the detector's choice can be checked at each step.
    if (window.size() < 10) continue;
    std::map<std::string, int> counts;
    for (const auto& key : window) ++counts[key];
    std::string expected = window.front();
    // The strict comparison keeps the earlier key on a tie, the same rule the detector follows.
    for (const auto& key : window) {
      if (counts[key] > counts[expected]) expected = key;
    }
    ASSERT_EQ(raised.size(), 1u) << i;
    ASSERT_EQ(raised[0].details["repeated_action"], expected) << i;
    ASSERT_EQ(raised[0].details["window_size"], static_cast<std::int64_t>(window.size())) << i;
  }
}

// Finished minutes with the given counts of distinct actions, and a fresh minute at kStart.
void lay_minutes(Watch& w, const std::vector<int>& counts) {
  // The minutes are laid so that the last one ends at kStart: two counts start at kStart - 120.
  const double first = kStart - 60.0 * static_cast<double>(counts.size());
  // Has to be set before the first action, or the back-dated actions would not fall into the
  // minutes meant for them.
  w.detector._current_minute_start = first;
  for (std::size_t minute = 0; minute < counts.size(); ++minute) {
    const double t = first + 60.0 * static_cast<double>(minute);
    for (int i = 0; i < counts[minute]; ++i)
      w.act("other", "base" + std::to_string(minute) + "." + std::to_string(i), t);
    // Closes the minute at its end and files its count. A count of 0 is closed as well and leaves
    // an empty minute in the list.
    w.detector._tick_minute(t + 60.0);
  }
}

TEST(CheckRateSpike, FiresAboveTheAverageTimesTheMultiplier) {
  Watch w;
  lay_minutes(w, {2, 2});
  ASSERT_EQ(w.detector.minute_buckets(), (std::vector<std::int64_t>{2, 2}));
  // An average of 2 times the multiplier 5 gives 10. The tenth action only equals that and stays
  // quiet, and the eleventh exceeds it. The names differ so that no loop alert mixes in.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(w.act("other", "spike" + std::to_string(i), kStart).empty()) << i;
  const auto raised = w.act("other", "spike10", kStart);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].alert_type, "RATE_SPIKE");
  EXPECT_EQ(raised[0].severity, "MEDIUM");
  EXPECT_EQ(raised[0].message, "Activity spike detected - 11 actions this minute vs 2 average");
  EXPECT_EQ(common::dumps(raised[0].details), R"({"current_count": 11, "rolling_average": 2.0, "multiplier": 5.0})");
  EXPECT_EQ(w.detector.check_rate_spike()->details["current_count"], 11);
  EXPECT_EQ(w.detector.alerts().size(), 1u);  // called on its own, a check records nothing
}

TEST(CheckRateSpike, NeedsTwoMinutesWithActions) {
  Watch one_minute;
  lay_minutes(one_minute, {1});
  Watch idle_minutes;
  // One jump of 600 seconds files ten empty minutes. That is history in length, but there is no
  // activity in it to compare with.
  idle_minutes.detector._tick_minute(kStart + 600.0);
  ASSERT_EQ(idle_minutes.detector.minute_buckets().size(), 10u);
  for (Watch* w : {&one_minute, &idle_minutes}) {
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(w->act("other", std::to_string(i), w->clock.now()).empty());
    EXPECT_FALSE(w->detector.check_rate_spike().has_value());
  }
}

TEST(CheckRateSpike, AverageWrittenWithNoDecimalPlaces) {
  // The message rounds the average to a whole number and the details to one decimal, in both cases
  // from the exact value. The fourth minute of {2, 2, 1, 0} is empty but still counts: 5 / 4 =
  // 1.25.
  struct Case {
    std::vector<int> minutes;
    int firing_count;
    const char* written;
    double rolling;
  };
  const Case cases[] = {
      {{2, 3}, 3, "2", 2.5},        // 2.5: the tie goes to the even digit
      {{3, 4}, 4, "4", 3.5},        // 3.5 likewise
      {{2, 2, 1, 0}, 2, "1", 1.2},  // 1.25 rounds to 1.2 in the details
  };
  for (const auto& c : cases) {
    // A multiplier of 1 makes the average itself the limit, so 2.5 is first exceeded by the third
    // action, 3.5 by the fourth and 1.25 by the second.
    Watch w(AnomalyConfig{.rate_spike_multiplier = 1});
    lay_minutes(w, c.minutes);
    std::vector<AnomalyAlert> raised;
    for (int i = 1; i <= c.firing_count; ++i) {
      raised = w.act("other", "now" + std::to_string(i), kStart);
      if (i < c.firing_count) {
        EXPECT_TRUE(raised.empty()) << c.written;
      }
    }
    ASSERT_EQ(types_of(raised), Types{"RATE_SPIKE"}) << c.written;
    EXPECT_EQ(raised[0].message, "Activity spike detected - " + std::to_string(c.firing_count) +
                                     " actions this minute vs " + c.written + " average");
    EXPECT_EQ(raised[0].details["rolling_average"], c.rolling);
    EXPECT_EQ(raised[0].details["multiplier"], 1);
  }
}

TEST(CheckTokenBurn, SixtyFirstRequestWithinAMinuteFires) {
  Watch w;
  for (int i = 0; i < 60; ++i) {
    // The requests are one second apart from kStart - 59 to kStart, so all 60 lie within the
    // minute, and 60 does not exceed the limit of 60.
    EXPECT_TRUE(w.act("net_connect", "https://api.example.com/v1/" + std::to_string(i), kStart - 59.0 + i).empty());
  }
  const auto raised = w.act("net_connect", "https://api.example.com/v1/60", kStart);
  ASSERT_EQ(types_of(raised), Types{"TOKEN_BURN"});
  EXPECT_EQ(raised[0].message, "Your bot is making an unusual number of API calls (61/min, limit 60/min)");
  EXPECT_EQ(common::dumps(raised[0].details), R"({"requests_per_minute": 61, "limit": 60})");
  // A minute later by the wall clock the oldest no longer count: exactly 60 s old is out.
  w.clock.advance(1.0);
  // The request from kStart - 59 is now exactly 60 seconds old and drops out, which leaves 60.
  EXPECT_FALSE(w.detector.check_token_burn().has_value());
}

TEST(CheckTokenBurn, OldTimesDoNotCountAndTheWindowCapsTheCount) {
  Watch old;
  // These are already 60 seconds old when they are recorded, so a hundred of them add nothing to
  // the current rate.
  for (int i = 0; i < 100; ++i) old.act("net_connect", "https://a.example/" + std::to_string(i), kStart - 60.0);
  EXPECT_FALSE(old.detector.check_token_burn().has_value());

  // All 2000 requests bear the same time, yet a limit of 500 is not passed, because the count
  // covers just the actions the window still holds.
  Watch capped(AnomalyConfig{.max_requests_per_minute = 500});
  for (int i = 0; i < 2000; ++i) {
    EXPECT_TRUE(capped.act("net_connect", "https://a.example/" + std::to_string(i)).empty()) << i;
  }
  // A limit with a fraction is compared as it is, so 3 exceeds 2.5, and it is written with its
  // decimals, whereas 60 appears as a plain "60".
  Watch real_limit(AnomalyConfig{.max_requests_per_minute = 2.5});
  for (int i = 0; i < 3; ++i) real_limit.act("net_connect", "https://a.example/" + std::to_string(i));
  EXPECT_EQ(real_limit.detector.check_token_burn()->message,
            "Your bot is making an unusual number of API calls (3/min, limit 2.5/min)");
}

TEST(CheckStall, IdleTimeAgainstTheTimeout) {
  struct Case {
    double idle;
    std::optional<std::string> message;
  };
  // The timeout itself counts as a stall, so 300.0 fires and 299.9 does not. Minutes are cut, not
  // rounded: 359 seconds are 5.98 minutes and are reported as 5.
  const Case cases[] = {
      {299.9, std::nullopt},
      {300.0, "Your bot hasn't done anything for 5 minutes"},
      {359.0, "Your bot hasn't done anything for 5 minutes"},
      {7200.04, "Your bot hasn't done anything for 120 minutes"},
  };
  for (const auto& c : cases) {
    Watch w;
    // No action has been fed in, so the idle time runs from the Watch's own start at kStart.
    const auto alert = w.detector.check_stall(kStart + c.idle);
    if (!c.message) {
      EXPECT_FALSE(alert.has_value()) << c.idle;
      EXPECT_TRUE(w.detector.alerts().empty());
      continue;
    }
    ASSERT_TRUE(alert.has_value()) << c.idle;
    EXPECT_EQ(alert->message, *c.message);
    EXPECT_EQ(alert->alert_type, "STALLED");
    EXPECT_EQ(alert->severity, "LOW");
    EXPECT_EQ(alert->timestamp, kStart + c.idle);
    EXPECT_EQ(alert->details["idle_seconds"], std::round(c.idle * 10) / 10);
    EXPECT_EQ(alert->details["threshold_seconds"], 300.0);
    // Unlike check_rate_spike, this check records its alert even when it is called on its own.
    EXPECT_EQ(w.detector.alerts().size(), 1u);
    w.detector.check_stall(kStart + c.idle + 1.0);
    EXPECT_EQ(w.detector.alerts().size(), 2u);  // each call while idle records another
  }
}

TEST(CheckStall, AbsentOrZeroNowReadsTheClockAndEarlierNowIsNoStall) {
  Watch w;
  w.act("command", "ls", kStart - 400.0);
  // A time of 0.0 is treated as not given, and the clock still stands at kStart, which is 400
  // seconds after the action.
  EXPECT_EQ(w.detector.check_stall(0.0)->timestamp, kStart);
  EXPECT_EQ(w.detector.check_stall()->details["idle_seconds"], 400.0);
  // This moment lies 100 seconds before the last action, so the idle time is negative and cannot
  // reach the timeout.
  EXPECT_FALSE(w.detector.check_stall(kStart - 500.0).has_value());
  // Infinity is not usable as a time either and falls back to the clock, rather than reporting an
  // endless stall.
  EXPECT_EQ(w.detector.check_stall(std::numeric_limits<double>::infinity())->timestamp, kStart);
}

TEST(CheckResource, CpuViolationRaisesOncePerPeriod) {
  Watch w;
  const double t = kStart + 100.0;
  // The first reading over the limit starts the timer and raises nothing. The arguments are CPU
  // percent, memory in MB, their two limits in the same order, and the time.
  EXPECT_FALSE(w.detector.check_resource(90.0, 100.0, 80.0, 256.0, t).has_value());
  EXPECT_EQ(w.detector.cpu_violation_start(), t);
  EXPECT_FALSE(w.detector.check_resource(95.0, 100.0, 80.0, 256.0, t + 29.9).has_value());

  const auto alert = w.detector.check_resource(90.04, 100.0, 80.0, 256.0, t + 30.0);
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ(alert->message, "CPU usage has exceeded 80.0% for 30.0 seconds");
  EXPECT_EQ(alert->timestamp, t + 30.0);
  EXPECT_EQ(common::dumps(alert->details), R"({"cpu_percent": 90.0, "cpu_limit": 80.0, "duration_seconds": 30.0})");
  // Raising the alert restarts the period at its own time, so another 30 seconds over the limit
  // are needed before the next one.
  EXPECT_EQ(w.detector.cpu_violation_start(), t + 30.0);
  EXPECT_EQ(w.detector.alerts().size(), 1u);

  EXPECT_FALSE(w.detector.check_resource(90.0, 100.0, 80.0, 256.0, t + 40.0).has_value());
  EXPECT_FALSE(w.detector.check_resource(90.0, 100.0, 80.0, 256.0, t + 10.0).has_value());  // earlier: unchanged
  EXPECT_EQ(w.detector.cpu_violation_start(), t + 30.0);
  // The real length is reported, not the 30-second minimum: 75.5 - 30 = 45.5.
  EXPECT_EQ(w.detector.check_resource(90.0, 100.0, 80.0, 256.0, t + 75.5)->message,
            "CPU usage has exceeded 80.0% for 45.5 seconds");

  // 80.0 equals the limit and is not over it, and NaN compares as not greater than anything.
  // Either reading ends the violation, so the next high one starts from zero.
  for (const double calm : {80.0, std::nan("")}) {
    w.detector.check_resource(90.0, 100.0, 80.0, 256.0, t + 80.0);
    w.detector.check_resource(calm, 100.0, 80.0, 256.0, t + 81.0);
    EXPECT_FALSE(w.detector.cpu_violation_start().has_value()) << calm;
  }
}

TEST(CheckResource, MemoryOverTheLimitFiresAtOnce) {
  Watch w;
  // Memory exactly at the limit of 256 is still allowed.
  EXPECT_FALSE(w.detector.check_resource(10.0, 256.0).has_value());
  const auto alert = w.detector.check_resource(10.0, 256.4);
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ(alert->alert_type, "RESOURCE_ANOMALY");
  EXPECT_EQ(alert->severity, "HIGH");
  EXPECT_EQ(alert->message, "Memory usage (256 MB) exceeds limit (256 MB)");
  EXPECT_EQ(alert->timestamp, kStart);
  EXPECT_EQ(common::dumps(alert->details), R"({"memory_mb": 256.4, "memory_limit_mb": 256.0})");
  // Whole megabytes are rounded with ties to the even digit, so 2.5 is written as 2 and the limit
  // 0.5 as 0. The comparison itself uses the unrounded values.
  EXPECT_EQ(w.detector.check_resource(10.0, 2.5, 80.0, 0.5, 0.0)->message, "Memory usage (2 MB) exceeds limit (0 MB)");
  EXPECT_EQ(w.detector.alerts().size(), 2u);
  // Readings no process can have are still written out whole.
  EXPECT_EQ(w.detector.check_resource(10.0, 1e308)->message.substr(0, 40), "Memory usage (10000000000000000109790636");
  EXPECT_EQ(w.detector.check_resource(10.0, std::numeric_limits<double>::infinity())->message,
            "Memory usage (inf MB) exceeds limit (256 MB)");
  // NaN is not greater than the limit, so an unreadable value raises no alert.
  EXPECT_FALSE(w.detector.check_resource(10.0, std::nan("")).has_value());
}

TEST(CheckResource, CpuAlertAloneWhenBothAreOver) {
  Watch w;
  // Starting the CPU timer goes on to the memory test ...
  EXPECT_EQ(w.detector.check_resource(90.0, 300.0, 80.0, 256.0, kStart)->details.contains("memory_mb"), true);
  // ... a CPU alert is the call's only answer.
  const auto alert = w.detector.check_resource(90.0, 300.0, 80.0, 256.0, kStart + 30.0);
  ASSERT_TRUE(alert.has_value());
  EXPECT_TRUE(alert->details.contains("cpu_percent"));
  // One memory alert from the first call and one CPU alert from the second. The memory excess of
  // the second call is not recorded on the side.
  EXPECT_EQ(w.detector.alerts().size(), 2u);
}

}  // namespace
}  // namespace oxlan::oddity_watch
