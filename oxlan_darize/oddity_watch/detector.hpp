#pragma once
// OddityWatch: the behavioural detector. Its host feeds it the agent's actions and gets back
// alerts for loops, rate spikes and request bursts; stalls and resource abuse are checked when
// the host calls with its own readings. No thread, lock or timer of its own: one host thread
// uses a detector at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json_text.hpp"
#include "oddity_watch/bounded_queue.hpp"
#include "oddity_watch/config.hpp"
#include "oddity_watch/normalise.hpp"
#include "oddity_watch/records.hpp"

namespace oxlan::oddity_watch {

class OddityWatch {
 public:
  static constexpr std::size_t ACTION_WINDOW = 50;    // keys of the latest actions
  static constexpr std::size_t MINUTE_BUCKETS = 10;   // counts of finished minutes
  static constexpr std::size_t REQUEST_WINDOW = 500;  // times of the latest outgoing requests
  static constexpr std::size_t ALERT_HISTORY = 1000;  // most recent alerts kept
  // Longest key kept for an action. A longer one is cut and ends in the digest of the whole
  // key, so keys stay apart while a hostile agent's megabyte targets cannot fill the window
  // and a thousand loop alerts with copies of them.
  static constexpr std::size_t MAX_KEY_BYTES = 4096;

  // The clock gives the time of actions that bring none; it must outlive the detector.
  explicit OddityWatch(const common::Clock& clock);
  explicit OddityWatch(AnomalyConfig config, const common::Clock& clock);

  // Records one action, runs check_loop, check_rate_spike and check_token_burn in that order
  // and answers the alerts they raised (also added to the history). Here and wherever a time
  // is given, one that is NaN, infinite or outside the years 1 to 9999 counts as absent: the
  // clock's time is used.
  std::vector<AnomalyAlert> record_action(const AnomalyAction& action);

  // The three stream checks read the windows and record nothing.
  std::optional<AnomalyAlert> check_loop() const;
  std::optional<AnomalyAlert> check_rate_spike() const;
  std::optional<AnomalyAlert> check_token_burn() const;
  // The two checks on the host's readings record what they raise. `now` absent or 0: the clock.
  std::optional<AnomalyAlert> check_stall(std::optional<double> now = std::nullopt);
  std::optional<AnomalyAlert> check_resource(double cpu_percent, double memory_mb, double cpu_limit = 80.0,
                                             double memory_limit_mb = 256.0, std::optional<double> now = std::nullopt);

  // Closes the minute under way once 60 s or more have passed since _current_minute_start:
  // its count, then a 0 for each further whole minute (at most the window's worth), and the
  // next minute starts at `now`.
  void _tick_minute(double now);

  // Back to the state right after construction; the thresholds stay.
  void reset();

  // "active", "total_actions", "total_alerts", "recent_alerts" (the last five), "config".
  Json get_stats() const;

  // Read-only views of the state, oldest first.
  std::vector<std::string> action_window() const;
  // The bytes the window's keys hold (their buffers, not their texts): what the window costs.
  std::size_t action_window_bytes() const;
  std::vector<std::int64_t> minute_buckets() const { return minute_buckets_.to_vector(); }
  std::int64_t current_minute_count() const { return current_minute_count_; }
  double last_action_time() const { return last_action_time_; }
  std::optional<double> cpu_violation_start() const { return cpu_violation_start_; }
  std::vector<double> request_timestamps() const { return request_timestamps_.to_vector(); }
  // The most recent ALERT_HISTORY alerts.
  const std::deque<AnomalyAlert>& alerts() const { return alerts_; }
  std::int64_t total_actions() const { return total_actions_; }
  // Every alert raised since construction or reset, including those the history let go.
  std::int64_t total_alerts() const { return total_alerts_; }

  AnomalyConfig config;
  // When the minute under way began (epoch seconds). A host may move it, to lay a baseline.
  double _current_minute_start;

 private:
  // One key of the action window. Equal keys share a group whose count is their number in the
  // window, so the loop check needs no string comparisons.
  struct WindowEntry {
    std::string key;
    std::size_t hash = 0;
    std::uint8_t group = 0;
  };

  void append_key(std::string key);
  void add_alert(const AnomalyAlert& alert);
  static AnomalyAlert make_alert(std::string_view type, std::string_view severity, std::string message,
                                 double timestamp, Json details);
  // `time` when it is a moment of the years 1 to 9999 (finite, in range), else the clock.
  double time_or_clock(std::optional<double> time) const;

  const common::Clock* clock_;
  BoundedQueue<WindowEntry, ACTION_WINDOW> action_window_;
  std::array<std::uint8_t, ACTION_WINDOW> group_sizes_{};
  BoundedQueue<std::int64_t, MINUTE_BUCKETS> minute_buckets_;
  std::int64_t current_minute_count_ = 0;
  double last_action_time_;
  std::optional<double> cpu_violation_start_;
  BoundedQueue<double, REQUEST_WINDOW> request_timestamps_;
  std::deque<AnomalyAlert> alerts_;
  std::int64_t total_actions_ = 0;
  std::int64_t total_alerts_ = 0;
};

}  // namespace oxlan::oddity_watch
