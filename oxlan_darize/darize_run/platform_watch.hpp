#pragma once
// The live loop's view of the platform monitor: one look at the agent's whole tree per tick,
// turned into the sample the loop judges.

#include <cstdint>
#include <functional>
#include <vector>

#include "common/expected.hpp"
#include "darize_run/live_monitor.hpp"
#include "sensor/platform_monitor.hpp"

namespace oxlan::darize {

// A look at an ended tree answers empty lists (nothing new to judge). What the monitor could not
// see is named in the sample's `blind_spots`, so the run can say so.
class PlatformWatch final : public ProcessWatch {
 public:
  explicit PlatformWatch(sensor::PlatformMonitor& monitor) : monitor_(monitor) {}
  WatchSample observe(int pid, const BeforeReading& before_reading, bool read_again) override;
  // The monitor's one look at all the trees together where it has one.
  WatchSample observe_with(int pid, const std::vector<int>& adopted, const BeforeReading& before_reading,
                           bool read_again, const std::function<bool(const WatchSample&)>& enough) override;
  common::Expected<LeftSegments> shared_memory_left(int pid, std::uint64_t start_time) override;
  void before_start() override;
  void count_memory_in(int pid, int memory_cgroup) override;

 private:
  sensor::PlatformMonitor& monitor_;
};

// The sample of one observation.
WatchSample to_watch_sample(const sensor::Observation& observation);

}  // namespace oxlan::darize
