#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/text.hpp"
#include "helpers.hpp"

namespace oxlan::oddity_watch {
namespace {

using testing::kStart;
using testing::Watch;
using Buckets = std::vector<std::int64_t>;

TEST(OddityWatchStream, ConstructionReadsTheClock) {
  Watch w;
  EXPECT_EQ(w.detector._current_minute_start, kStart);
  EXPECT_EQ(w.detector.last_action_time(), kStart);
  EXPECT_EQ(w.detector.config, AnomalyConfig{});
  EXPECT_EQ(common::dumps(w.detector.get_stats()),
            R"({"active": true, "total_actions": 0, "total_alerts": 0, "recent_alerts": [], "config": )"
            R"({"loop_threshold": 0.7, "rate_spike_multiplier": 5.0, "stall_timeout": 300.0, )"
            R"("max_requests_per_minute": 60, "cpu_violation_seconds": 30.0}})");
}

TEST(OddityWatchStream, ActionWithoutAlertStillAdvancesTheState) {
  Watch w;
  w.clock.advance(5.0);
  EXPECT_TRUE(w.act("file_read", "/tmp/a.txt").empty());
  EXPECT_TRUE(w.act("net_connect", "https://api.example.com/x?q=1", kStart + 2.0).empty());
  EXPECT_EQ(w.detector.total_actions(), 2);
  EXPECT_EQ(w.detector.last_action_time(), kStart + 2.0);
  EXPECT_EQ(w.detector.action_window(), (std::vector<std::string>{"/tmp/*.txt", "https://api.example.com/x"}));
  EXPECT_EQ(w.detector.current_minute_count(), 2);
  EXPECT_TRUE(w.detector.minute_buckets().empty());
  EXPECT_TRUE(w.detector.alerts().empty());
}

TEST(OddityWatchStream, OnlyHttpsConnectionsCountAsRequests) {
  Watch w;
  w.act("net_connect", "https://a.example/", kStart + 1);
  w.act("net_connect", "http://a.example/", kStart + 2);
  w.act("net_connect", "HTTPS://a.example/", kStart + 3);
  w.act("net_connect", " https://a.example/", kStart + 4);
  w.act("file_read", "https://a.example/", kStart + 5);
  w.act("command", "https://a.example/", kStart + 6);
  w.act("net_connect", "https://b.example/", kStart + 7);
  EXPECT_EQ(w.detector.request_timestamps(), (std::vector<double>{kStart + 1, kStart + 7}));
}

TEST(OddityWatchStream, WindowsKeepTheirLatestEntries) {
  Watch w;
  for (int i = 0; i < 600; ++i) w.act("net_connect", "https://h.example/" + std::to_string(i), kStart);
  const auto window = w.detector.action_window();
  ASSERT_EQ(window.size(), 50u);
  EXPECT_EQ(window.front(), "https://h.example/550");
  EXPECT_EQ(window.back(), "https://h.example/599");
  EXPECT_EQ(w.detector.request_timestamps().size(), 500u);
}

TEST(OddityWatchStream, TickMinuteClosesMinutesAndFillsGaps) {
  struct Case {
    double elapsed;
    Buckets buckets;
  };
  const Case cases[] = {
      {59.9, {}},
      {60.0, {3}},
      {185.0, {3, 0, 0}},
      {300.0, {3, 0, 0, 0, 0}},
      {3 * 3600.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Watch w;
    for (int i = 0; i < 3; ++i) w.act("command", "ls", kStart);
    w.detector._tick_minute(kStart + c.elapsed);
    EXPECT_EQ(w.detector.minute_buckets(), c.buckets) << c.elapsed;
    const bool closed = !c.buckets.empty();
    EXPECT_EQ(w.detector.current_minute_count(), closed ? 0 : 3) << c.elapsed;
    EXPECT_EQ(w.detector._current_minute_start, closed ? kStart + c.elapsed : kStart) << c.elapsed;
  }
}

TEST(OddityWatchStream, ActionsMoveTheMinute) {
  Watch w;
  // A start moved into the past, as a host lays a baseline: the first action closes the
  // minute with its count and four empty ones, and restarts it at the action's time.
  w.detector._current_minute_start = kStart - 300.0;
  w.act("command", "ls");
  EXPECT_EQ(w.detector.minute_buckets(), (Buckets{0, 0, 0, 0, 0}));
  EXPECT_EQ(w.detector._current_minute_start, kStart);
  EXPECT_EQ(w.detector.current_minute_count(), 1);
  // An action dated before the minute began counts in the minute under way.
  w.act("command", "ls", kStart - 1000.0);
  EXPECT_EQ(w.detector.current_minute_count(), 2);
  EXPECT_EQ(w.detector.last_action_time(), kStart - 1000.0);
  // One 61 s later is counted in the next minute, after the two are closed.
  w.act("command", "ls", kStart + 61.0);
  EXPECT_EQ(w.detector.minute_buckets(), (Buckets{0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(w.detector.current_minute_count(), 1);
}

TEST(OddityWatchStream, TimesThatAreNoMomentReadTheClock) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {std::nan(""), inf, -inf, 1e300, -1e300, 253402300800.0}) {
    Watch w;
    w.clock.advance(90.0);
    w.act("command", "ls", bad);
    EXPECT_EQ(w.detector.last_action_time(), kStart + 90.0) << bad;
    EXPECT_EQ(w.detector.minute_buckets(), (Buckets{0})) << bad;
    EXPECT_EQ(w.detector._current_minute_start, kStart + 90.0) << bad;
    w.detector._tick_minute(bad);
    EXPECT_EQ(w.detector.minute_buckets(), (Buckets{0})) << bad;
  }
  Watch edge;
  edge.act("command", "ls", 253402300799.0);  // the last second of the year 9999 is a moment
  EXPECT_EQ(edge.detector.last_action_time(), 253402300799.0);
}

TEST(OddityWatchStream, ClockJumpsOfAnySizeAddAtMostTenEmptyMinutes) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const double start : {-inf, -1e300, -62135596800.0, std::nan("")}) {
    Watch w;
    w.act("command", "ls");
    w.detector._current_minute_start = start;
    w.detector._tick_minute(kStart);
    const auto buckets = w.detector.minute_buckets();
    if (std::isnan(start)) {
      EXPECT_TRUE(buckets.empty());  // no elapsed time can be told: the minute stays open
      continue;
    }
    EXPECT_EQ(buckets, (Buckets{0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) << start;
    EXPECT_EQ(w.detector._current_minute_start, kStart) << start;
  }
}

TEST(OddityWatchStream, StatsReportTheLastFiveAlertsAndResetClearsAll) {
  Watch w;
  for (int i = 1; i <= 7; ++i) w.detector.check_stall(kStart + 300.0 + i);
  Json stats = w.detector.get_stats();
  EXPECT_EQ(stats["total_alerts"], 7);
  ASSERT_EQ(stats["recent_alerts"].size(), 5u);
  EXPECT_EQ(stats["recent_alerts"][0]["timestamp"], kStart + 303.0);
  EXPECT_EQ(stats["recent_alerts"][4]["timestamp"], kStart + 307.0);
  EXPECT_EQ(stats["recent_alerts"][0], w.detector.alerts()[2].to_dict());

  for (int i = 0; i < 10; ++i) w.act("command", "ls", kStart + 500.0);
  w.detector.check_resource(90.0, 10.0, 80.0, 256.0, kStart);
  w.detector.config.loop_threshold = 0.9;
  w.clock.advance(1000.0);
  w.detector.reset();
  EXPECT_EQ(common::dumps(w.detector.get_stats()),
            R"({"active": true, "total_actions": 0, "total_alerts": 0, "recent_alerts": [], "config": )"
            R"({"loop_threshold": 0.9, "rate_spike_multiplier": 5.0, "stall_timeout": 300.0, )"
            R"("max_requests_per_minute": 60, "cpu_violation_seconds": 30.0}})");
  EXPECT_TRUE(w.detector.action_window().empty());
  EXPECT_TRUE(w.detector.minute_buckets().empty());
  EXPECT_TRUE(w.detector.request_timestamps().empty());
  EXPECT_EQ(w.detector.current_minute_count(), 0);
  EXPECT_FALSE(w.detector.cpu_violation_start().has_value());
  EXPECT_EQ(w.detector._current_minute_start, kStart + 1000.0);
  EXPECT_EQ(w.detector.last_action_time(), kStart + 1000.0);
  // The loop window starts afresh: nine more repeats are not a loop.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(w.act("command", "ls").empty());
}

TEST(OddityWatchStream, AlertHistoryIsBoundedButEveryAlertIsCounted) {
  Watch w;
  for (int i = 0; i < 1500; ++i) w.act("command", "curl https://x.example/", kStart);
  // The tenth action raises the first loop alert and every further one another.
  EXPECT_EQ(w.detector.total_alerts(), 1491);
  EXPECT_EQ(w.detector.alerts().size(), OddityWatch::ALERT_HISTORY);
  EXPECT_EQ(w.detector.get_stats()["total_alerts"], 1491);
  EXPECT_EQ(w.detector.alerts().back().details["window_size"], 50);
}

TEST(OddityWatchStream, HugeTargetsKeepBoundedKeysThatStayApart) {
  Watch w;
  const std::string head = "https://x.example/" + std::string(100000, 'a');
  // The cut falls inside an "é": the key ends before it.
  const std::string accented = std::string(4028, 'b') + "\u00e9\u00e9" + std::string(100, 'z');
  w.act("net_connect", head + "1");
  w.act("net_connect", head + "2");
  w.act("net_connect", head + "1?page=2");
  w.act("note", accented);
  const auto window = w.detector.action_window();
  for (const auto& key : window) EXPECT_LE(key.size(), OddityWatch::MAX_KEY_BYTES);
  EXPECT_NE(window[0], window[1]);
  EXPECT_EQ(window[0], window[2]);
  EXPECT_EQ(window[0].substr(0, 100), head.substr(0, 100));
  EXPECT_EQ(window[3].substr(4026, 5), "bb...");
  EXPECT_TRUE(common::text::is_valid_utf8(window[3]));
  EXPECT_EQ(_normalise_target("file_read", "/tmp/" + std::string(4080, 'c')), "/tmp/*");  // short keys stay whole
}

// A key cut from a huge target keeps a buffer of its own size, never the target's: a window of
// such keys holds what its keys hold, whatever kind of action they come from.
TEST(OddityWatchStream, AWindowOfHugeTargetsHoldsOnlyItsBoundedKeys) {
  const std::size_t most = OddityWatch::ACTION_WINDOW * (OddityWatch::MAX_KEY_BYTES + 64);
  for (const char* type : {"command", "net_connect", "file_write", "note"}) {
    SCOPED_TRACE(type);
    Watch w;
    const std::string prefix = std::string(type) == "net_connect" ? "https://x.example/" : "/";
    for (std::size_t i = 0; i < OddityWatch::ACTION_WINDOW + 10; ++i) {
      w.act(type, prefix + std::to_string(i) + std::string(1 << 18, 'a') + "/x.txt");
    }
    EXPECT_EQ(w.detector.action_window().size(), OddityWatch::ACTION_WINDOW);
    EXPECT_LE(w.detector.action_window_bytes(), most);
  }
}

}  // namespace
}  // namespace oxlan::oddity_watch
