/*
 * Turns running totals of processor time into percentages by keeping the last look at each
 * process: its total, the time and the answer given. A sample either starts such a look or
 * measures against it, and the map of looks is kept bounded.
 */
#include "proc_info/cpu_tracker.hpp"

#include <algorithm>

namespace oxlan::proc_info {

namespace {

constexpr double kMinimumSpan = 0.1;
constexpr std::size_t kMaxLooks = 4096;
constexpr double kForgetAfter = 60.0;

double bounded(double percent) {
  return std::clamp(percent, 0.0, 100.0);
}

}  // namespace

double CpuTracker::sample(int pid, std::uint64_t start_key, double cpu_seconds, double lifetime_seconds) {
  const double now = clock_.monotonic();
  const std::lock_guard lock(mutex_);
  const auto key = std::make_pair(pid, start_key);
  const auto it = looks_.find(key);
  if (it == looks_.end()) {
    const double percent = lifetime_seconds > 0.0 ? bounded(cpu_seconds / lifetime_seconds * 100.0) : 0.0;
    // Room is made before the insert, so the map never holds more than kMaxLooks.
    if (looks_.size() >= kMaxLooks) forget_old(now);
    looks_[key] = Look{cpu_seconds, now, percent};
    return percent;
  }
  Look& previous = it->second;
  const double span = now - previous.at;
  // The stored look stays untouched here, so frequent calls still add up to a full span.
  if (span < kMinimumSpan) return previous.percent;
  // From 1.0 to 1.5 processor seconds over 2 seconds gives 25; several busy threads are capped at
  // 100.
  previous.percent = bounded((cpu_seconds - previous.cpu_seconds) / span * 100.0);
  previous.cpu_seconds = cpu_seconds;
  previous.at = now;
  return previous.percent;
}

bool CpuTracker::first_look(int pid, std::uint64_t start_key) {
  const std::lock_guard lock(mutex_);
  return !looks_.contains(std::make_pair(pid, start_key));
}

// Needs the lock already held by sample.
void CpuTracker::forget_old(double now) {
  std::erase_if(looks_, [now](const auto& item) { return now - item.second.at > kForgetAfter; });
  while (looks_.size() >= kMaxLooks) {
    const auto oldest = std::min_element(looks_.begin(), looks_.end(),
                                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    looks_.erase(oldest);
  }
}

}  // namespace oxlan::proc_info
