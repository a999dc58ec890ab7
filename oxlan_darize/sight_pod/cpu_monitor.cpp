#include "sight_pod/cpu_monitor.hpp"

#include "common/py_format.hpp"

namespace oxlan::sight_pod {
namespace {

// The mean is always over this many samples, whatever the window; the window only bounds them.
constexpr std::size_t kMeanSamples = 3;

}  // namespace

CPUGracePeriodMonitor::CPUGracePeriodMonitor(const common::Clock& clock, double grace_period,
                                             double sustained_threshold, std::size_t window_size)
    : grace_period_(grace_period),
      sustained_threshold_(sustained_threshold),
      window_size_(window_size),
      clock_(&clock),
      start_time_(clock.now()),
      logger_(&common::Logger::get("oxlan.vision.cpu")) {}

std::optional<std::string> CPUGracePeriodMonitor::record(double cpu_percent, std::optional<double> timestamp) {
  const double ts = timestamp && *timestamp != 0.0 ? *timestamp : clock_->now();
  // Samples taken during the grace period still count toward the means after it.
  samples_.push_back({ts, cpu_percent});
  while (samples_.size() > window_size_) samples_.pop_front();

  const double elapsed = ts - start_time_;
  if (elapsed < grace_period_) return std::nullopt;
  if (samples_.size() < kMeanSamples) return std::nullopt;

  double sum = 0.0;
  for (auto it = samples_.end() - kMeanSamples; it != samples_.end(); ++it) sum += it->cpu_percent;
  const double avg = sum / static_cast<double>(kMeanSamples);
  if (!(avg > sustained_threshold_)) return std::nullopt;

  std::string reason = "Sustained " + common::format_fixed(avg, 0) + "% CPU after " + common::format_fixed(elapsed, 1) +
                       "s grace period";
  OXLAN_LOG(*logger_, kWarning, "CPU ALERT: " + reason);
  return reason;
}

}  // namespace oxlan::sight_pod
