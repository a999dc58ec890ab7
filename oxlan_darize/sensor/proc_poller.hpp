#pragma once
// One resource sample of a process (through the platform monitor) or of a container (through
// the container engine's statistics). The poller keeps nothing between samples: every figure
// is what its source reports at the moment of the call, byte counts are running totals.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "sensor/platform_monitor.hpp"

namespace oxlan::sensor {

// One sample; "metrics" of a poll result is its map form, fourteen keys in field order.
struct ContainerMetrics {
  std::string container_id;  // empty for a host process
  int pid = 0;               // 0 for a container sample
  double timestamp = 0.0;    // epoch seconds when the sample began
  double cpu_percent = 0.0;  // in the monitor's unit (see PlatformMonitor::get_resource_usage)
  double memory_mb = 0.0;
  double memory_limit_mb = 512.0;
  std::int64_t open_files = 0;
  std::int64_t network_connections = 0;
  std::int64_t bytes_sent = 0;
  std::int64_t bytes_received = 0;
  std::int64_t bytes_read = 0;
  std::int64_t bytes_written = 0;
  std::int64_t process_count = 1;  // the process itself and its children
  double uptime_seconds = 0.0;

  common::Json to_dict() const;
  bool operator==(const ContainerMetrics&) const = default;
};

class ProcPoller {
 public:
  // How long `docker stats` may take.
  static constexpr double kDockerTimeoutSeconds = 5.0;

  // Samples through `platform` (which outlives the poller); the context's clock stamps the
  // samples and its container engine answers the statistics.
  ProcPoller(PlatformMonitor& platform, const common::Context& context, double poll_interval = 1.0);

  // One sample of `pid`, always a record: a process that is gone gives zero figures and a
  // process count of 1. A failing connection, open-file, storage or child query leaves its
  // figure at the default and does not keep the later ones from being read.
  ContainerMetrics get_metrics(int pid, std::string_view container_id = "") const;

  // CPU per cent and process count of a running container from `docker stats` (and, where
  // the engine reports them, its memory use and limit); nothing when the engine is missing,
  // fails, takes longer than 5 seconds or answers something unreadable.
  std::optional<ContainerMetrics> get_docker_metrics(std::string_view container_id) const;

  const double poll_interval;  // not used by the sampling itself
  const common::Logger& logger;
  PlatformMonitor& platform;

 private:
  common::Context context_;
};

// The "{{.MemUsage}}" field of `docker stats` ("100MiB / 1GiB") as mebibytes of use and limit;
// nothing when either half is unreadable.
std::optional<std::pair<double, double>> parse_docker_memory(std::string_view field);

// The figures of one `docker stats --format "{{.CPUPerc}}\t{{.MemUsage}}\t{{.PIDs}}"` answer
// (CPU, memory use and limit, process count) in a record that is otherwise left at its
// defaults; nothing when the output is blank, or its CPU or process field is unreadable.
std::optional<ContainerMetrics> read_docker_stats(std::string_view output);

}  // namespace oxlan::sensor
