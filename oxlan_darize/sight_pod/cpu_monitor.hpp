#pragma once
// Takes a browser cell's CPU usage one sample at a time and answers an alert when the mean of
// the last three samples stays above a threshold once a start-up grace period is over. It
// measures, throttles and stops nothing: the caller hands in samples and acts on alerts.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.hpp"
#include "common/log.hpp"

namespace oxlan::sight_pod {

class CPUGracePeriodMonitor {
 public:
  struct Sample {
    double time = 0.0;  // epoch seconds
    double cpu_percent = 0.0;
  };

  // The grace period runs from now (the clock's wall time). The clock must outlive the monitor.
  explicit CPUGracePeriodMonitor(const common::Clock& clock, double grace_period = 5.0,
                                 double sustained_threshold = 95.0, std::size_t window_size = 10);

  // Adds one sample taken at `timestamp` (absent or 0: now). Answers the alert text, also logged
  // at WARNING, when the grace period is over and the last three samples average above the
  // threshold; there is no latch, so every such sample alerts again.
  std::optional<std::string> record(double cpu_percent, std::optional<double> timestamp = std::nullopt);

  double grace_period() const { return grace_period_; }
  double sustained_threshold() const { return sustained_threshold_; }
  std::size_t window_size() const { return window_size_; }
  double start_time() const { return start_time_; }
  // At most window_size samples, oldest first.
  const std::deque<Sample>& samples() const { return samples_; }

 private:
  double grace_period_;
  double sustained_threshold_;
  std::size_t window_size_;
  const common::Clock* clock_;
  std::deque<Sample> samples_;
  double start_time_;
  const common::Logger* logger_;
};

}  // namespace oxlan::sight_pod
