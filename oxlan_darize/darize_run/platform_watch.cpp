/*
 * Turns what the platform monitor saw of an agent into the sample the live loop judges, and hands
 * the loop's other requests on to that monitor. A single look and a joint look end in the same
 * conversion, so a sample has one shape whichever way it was read. The watch keeps nothing between
 * calls but a reference to the monitor, which must outlive it.
 */
#include "darize_run/platform_watch.hpp"

#include <optional>
#include <utility>

namespace oxlan::darize {

WatchSample to_watch_sample(const sensor::Observation& observation) {
  WatchSample sample;
  sample.command = observation.command;
  sample.gone = !observation.found;
  // emplace() makes the list present even when nothing was found, so an empty list means "looked,
  // none there" and not "no list".
  std::vector<WatchedConnection>& connections = sample.connections.emplace();
  connections.reserve(observation.connections.size());
  for (const sensor::NetworkConnection& connection : observation.connections) {
    connections.push_back(WatchedConnection{connection.remote_ip, connection.remote_port});
  }
  std::vector<WatchedFile>& files = sample.open_files.emplace();
  files.reserve(observation.open_files.size());
  for (const sensor::FileActivity& file : observation.open_files) {
    files.push_back(WatchedFile{file.path, file.operation});
  }
  std::vector<WatchedChild>& children = sample.descendants.emplace();
  children.reserve(observation.descendants.size());
  for (const sensor::ChildProcess& child : observation.descendants) {
    children.push_back(WatchedChild{child.pid, child.command});
  }
  sample.usage = WatchedUsage{observation.usage.cpu_percent, observation.usage.memory_mb};
  sample.blind_spots = observation.degraded;
  sample.failure = observation.failure;
  return sample;
}

WatchSample PlatformWatch::observe(int pid, const BeforeReading& before_reading, bool read_again) {
  return to_watch_sample(monitor_.observe_reading(pid, before_reading, read_again));
}

WatchSample PlatformWatch::observe_with(int pid, const std::vector<int>& adopted, const BeforeReading& before_reading,
                                        bool read_again, const std::function<bool(const WatchSample&)>& enough) {
  // With nothing adopted, one tree is the whole picture, and `enough` plays no part.
  if (adopted.empty()) return observe(pid, before_reading, read_again);
  // An empty answer means the monitor has no joint look to give; only then does the base class do
  // the work, and only it receives `enough`.
  if (const std::optional<sensor::Observation> together =
          monitor_.observe_with(pid, adopted, before_reading, read_again)) {
    return to_watch_sample(*together);
  }
  return ProcessWatch::observe_with(pid, adopted, before_reading, read_again, enough);
}

common::Expected<LeftSegments> PlatformWatch::shared_memory_left(int pid, std::uint64_t start_time) {
  common::Expected<sensor::TreeSegments> found = monitor_.shared_memory_left(pid, start_time);
  if (!found) return found.take_error();
  LeftSegments left;
  left.made.reserve(found->made.size());
  for (const sensor::SharedSegment& segment : found->made) {
    // The division is done in double, so small segments still count towards the sum: 3145728
    // becomes 3.0, and 4096 becomes about 0.004 where whole numbers would give 0.
    left.made.push_back(LeftSegment{segment.id, static_cast<double>(segment.held_or_size()) / 1048576.0});
  }
  for (const sensor::SharedSegment& segment : found->untold) {
    // Told as text and kept out of `made`, because the end of the run removes the segments whose
    // ids are in `made`.
    left.blind_spots.push_back(sensor::untold_maker(segment.id));
  }
  return left;
}

void PlatformWatch::before_start() {
  monitor_.before_start();
}

void PlatformWatch::count_memory_in(int pid, int memory_cgroup) {
  monitor_.count_memory_in(pid, memory_cgroup);
}

}  // namespace oxlan::darize
