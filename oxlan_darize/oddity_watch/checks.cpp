// The five checks of the detector: three over the action stream, two over the host's readings.
#include <algorithm>
#include <string>
#include <utility>

#include "common/py_format.hpp"
#include "oddity_watch/detector.hpp"
#include "oddity_watch/floor_divide.hpp"

namespace oxlan::oddity_watch {

using common::float_repr;
using common::format_fixed;
using common::py_round;

// Takes the size of each entry's group from group_sizes_ rather than counting keys here, then
// compares the largest group's share of the window with loop_threshold. The alert is only
// returned, not passed to add_alert as check_stall and check_resource do.
std::optional<AnomalyAlert> OddityWatch::check_loop() const {
  const std::size_t size = action_window_.size();
  // A share means little in a short window: three equal actions out of three would already be
  // 100%.
  if (size < 10) return std::nullopt;
  // The first entry of the largest group, scanning oldest first, is the key whose first
  // occurrence is oldest among the most frequent ones.
  std::size_t best = 0;
  std::uint8_t best_count = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t count = group_sizes_[action_window_[i].group];
    // Strictly greater, so a tie keeps the older entry; with >= the reported key would come from
    // the newest of the tied groups.
    if (count > best_count) {
      best_count = count;
      best = i;
    }
  }
  const double ratio = static_cast<double>(best_count) / static_cast<double>(size);
  // The unrounded ratio is compared and equality counts: 7 of 10 gives 0.7 and meets the default
  // threshold. The negated form also turns a NaN threshold into no alert.
  if (!(ratio >= config.loop_threshold.value())) return std::nullopt;
  Json details = Json::object();
  details["repeated_action"] = action_window_[best].key;
  details["ratio"] = py_round(ratio, 2);
  details["threshold"] = config.loop_threshold.to_json();
  details["window_size"] = static_cast<std::int64_t>(size);
  return make_alert(LOOP_DETECTED, HIGH, "Your bot appears to be stuck in a loop - repeating the same action",
                    clock_->now(), std::move(details));
}

// Compares the current minute's count with the mean of minute_buckets_. With buckets 2 and 4 the
// average is 3, so at the default multiplier of 5 a count of 15 passes and 16 raises the alert.
std::optional<AnomalyAlert> OddityWatch::check_rate_spike() const {
  const std::size_t minutes = minute_buckets_.size();
  if (minutes < 2) return std::nullopt;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < minutes; ++i) sum += minute_buckets_[i];
  const double average = static_cast<double>(sum) / static_cast<double>(minutes);
  // With a zero average, a single action would exceed any multiple of it, so there is no baseline
  // to judge by.
  if (average == 0.0) return std::nullopt;
  if (!(static_cast<double>(current_minute_count_) > average * config.rate_spike_multiplier.value())) {
    return std::nullopt;
  }
  std::string message = "Activity spike detected - ";
  message += std::to_string(current_minute_count_);
  message += " actions this minute vs ";
  message += format_fixed(average, 0);
  message += " average";
  Json details = Json::object();
  details["current_count"] = current_minute_count_;
  details["rolling_average"] = py_round(average, 1);
  details["multiplier"] = config.rate_spike_multiplier.to_json();
  return make_alert(RATE_SPIKE, MEDIUM, std::move(message), clock_->now(), std::move(details));
}

std::optional<AnomalyAlert> OddityWatch::check_token_burn() const {
  // The cut-off is the wall clock's, whatever times the actions carried.
  const double cutoff = clock_->now() - 60.0;
  std::int64_t recent = 0;
  const auto [older, newer] = request_timestamps_.runs();
  // The queue may wrap around the end of its array, hence two runs. Every entry is tested, so the
  // count does not depend on the time stamps being in order.
  for (const auto run : {older, newer}) {
    recent += std::count_if(run.begin(), run.end(), [cutoff](double time) { return time > cutoff; });
  }
  // The limit itself is still allowed: with 60, the alert needs 61 requests.
  if (!config.max_requests_per_minute.exceeded_by(recent)) return std::nullopt;
  std::string message = "Your bot is making an unusual number of API calls (";
  message += std::to_string(recent);
  message += "/min, limit ";
  message += config.max_requests_per_minute.text();
  message += "/min)";
  Json details = Json::object();
  details["requests_per_minute"] = recent;
  details["limit"] = config.max_requests_per_minute.to_json();
  return make_alert(TOKEN_BURN, MEDIUM, std::move(message), clock_->now(), std::move(details));
}

std::optional<AnomalyAlert> OddityWatch::check_stall(std::optional<double> now) {
  // A time of 0.0 is treated like a missing one.
  const double at = time_or_clock(now == 0.0 ? std::nullopt : now);
  const double idle = at - last_action_time_;
  // Nothing here moves last_action_time_, so a caller that keeps asking during one long stall can
  // get an alert each time.
  if (!(idle >= config.stall_timeout.value())) return std::nullopt;
  std::string message = "Your bot hasn't done anything for ";
  // Both times are moments of the years 1 to 9999, so the minutes fit a whole number.
  message += std::to_string(static_cast<std::int64_t>(detail::floor_divide(idle, 60.0)));
  message += " minutes";
  Json details = Json::object();
  details["idle_seconds"] = py_round(idle, 1);
  details["threshold_seconds"] = config.stall_timeout.to_json();
  AnomalyAlert alert = make_alert(STALLED, LOW, std::move(message), at, std::move(details));
  add_alert(alert);
  return alert;
}

// CPU use must stay over its limit for a while, tracked across calls in cpu_violation_start_,
// whereas one memory reading over its limit is enough. At most one alert is returned per call, and
// CPU comes first: when it alerts, memory is not looked at.
std::optional<AnomalyAlert> OddityWatch::check_resource(double cpu_percent, double memory_mb, double cpu_limit,
                                                        double memory_limit_mb, std::optional<double> now) {
  const double at = time_or_clock(now == 0.0 ? std::nullopt : now);
  if (cpu_percent > cpu_limit) {
    if (!cpu_violation_start_) {
      // The first reading over the limit only starts the timing; control then goes on to the
      // memory check.
      cpu_violation_start_ = at;
    } else if (at - *cpu_violation_start_ >= config.cpu_violation_seconds.value()) {
      const double duration = py_round(at - *cpu_violation_start_, 1);
      std::string message = "CPU usage has exceeded ";
      message += float_repr(cpu_limit);
      message += "% for ";
      message += float_repr(duration);
      message += " seconds";
      Json details = Json::object();
      details["cpu_percent"] = py_round(cpu_percent, 1);
      details["cpu_limit"] = cpu_limit;
      details["duration_seconds"] = duration;
      AnomalyAlert alert = make_alert(RESOURCE_ANOMALY, HIGH, std::move(message), at, std::move(details));
      // Restarts the timing so that a lasting overload alerts once per period, not on each
      // reading. With 30 seconds and a start at 100, a reading at 130 alerts and the next alert
      // comes no earlier than 160.
      cpu_violation_start_ = at;
      add_alert(alert);
      return alert;
    }
  } else {
    // One reading at or below the limit ends the violation, so separate short peaks never add up.
    cpu_violation_start_.reset();
  }

  if (!(memory_mb > memory_limit_mb)) return std::nullopt;
  std::string message = "Memory usage (";
  message += format_fixed(memory_mb, 0);
  message += " MB) exceeds limit (";
  message += format_fixed(memory_limit_mb, 0);
  message += " MB)";
  Json details = Json::object();
  details["memory_mb"] = py_round(memory_mb, 1);
  details["memory_limit_mb"] = memory_limit_mb;
  AnomalyAlert alert = make_alert(RESOURCE_ANOMALY, HIGH, std::move(message), at, std::move(details));
  add_alert(alert);
  return alert;
}

}  // namespace oxlan::oddity_watch
