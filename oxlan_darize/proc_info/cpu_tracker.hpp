#pragma once
// CPU use in per cent between two looks at the same process. Looks are kept per process id and
// start time (so a reused id starts afresh), under a lock, for every caller of one tracker.

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "common/clock.hpp"

namespace oxlan::proc_info {

class CpuTracker {
 public:
  explicit CpuTracker(const common::Clock& clock) : clock_(clock) {}

  // `cpu_seconds`: processor time the process has used so far; `lifetime_seconds`: how long it
  // has existed (0 or less when unknown). The first look answers the lifetime average; later
  // looks the share since the previous one, or the previous answer again when it is less than
  // 100 ms old (the kernel counts in 10 ms ticks). Always within 0 to 100.
  double sample(int pid, std::uint64_t start_key, double cpu_seconds, double lifetime_seconds);
  // Whether the next sample of that process is its first (so its lifetime is needed).
  bool first_look(int pid, std::uint64_t start_key);

 private:
  struct Look {
    double cpu_seconds = 0.0;
    double at = 0.0;  // monotonic seconds
    double percent = 0.0;
  };
  void forget_old(double now);

  const common::Clock& clock_;
  std::mutex mutex_;
  std::map<std::pair<int, std::uint64_t>, Look> looks_;
};

}  // namespace oxlan::proc_info
