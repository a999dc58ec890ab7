/*
 * Collects one set of metrics for a process, through the platform monitor, or for a container,
 * through a single `docker stats` sample. The process road fills in each figure from its own
 * query. The container road asks for a fixed tab-separated format and parses it strictly: numbers
 * must be readable to their last character, and sizes are converted to mebibytes. The two roads
 * share the `ContainerMetrics` record, and fields that a road does not supply keep their defaults.
 */
#include "sensor/proc_poller.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace oxlan::sensor {

namespace {

// The order of these three fields is the order `read_docker_stats` takes them in, so a change here
// needs the same change there.
constexpr std::string_view kStatsFormat = "{{.CPUPerc}}\t{{.MemUsage}}\t{{.PIDs}}";

// float(text) for what `docker stats` prints: blanks around, an optional sign, decimal or
// exponent notation. Anything else (the "--" of a container that is starting) is unreadable.
std::optional<double> read_float(std::string_view text) {
  text = common::text::strip(text);
  // `std::from_chars` accepts a leading "-" but no "+", so the plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must reach the end of the text: "12" is read, "12x" is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// int(text): blanks around and an optional sign.
std::optional<std::int64_t> read_int(std::string_view text) {
  text = common::text::strip(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value too large for 64 bits sets `error` and is refused, not clamped.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "512MiB", "1.5GiB", "800kB", "0B" as mebibytes.
std::optional<double> read_size_mb(std::string_view text) {
  text = common::text::strip(text);
  // "B" must stay last, because the other units end in it too: tried first, it would match
  // "512MiB" and leave the unreadable "512Mi".
  static constexpr std::array<std::pair<std::string_view, double>, 11> kUnits = {{
      {"KiB", 1024.0},
      {"MiB", 1024.0 * 1024.0},
      {"GiB", 1024.0 * 1024.0 * 1024.0},
      {"TiB", 1024.0 * 1024.0 * 1024.0 * 1024.0},
      {"kB", 1e3},
      {"KB", 1e3},
      {"MB", 1e6},
      {"GB", 1e9},
      {"TB", 1e12},
      {"PB", 1e15},
      {"B", 1.0},
  }};
  for (const auto& [unit, bytes] : kUnits) {
    if (!common::text::ends_with(text, unit)) continue;
    const auto number = read_float(text.substr(0, text.size() - unit.size()));
    // `std::from_chars` also reads "inf" and "nan", which are no sizes.
    if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
    // "1.5GiB" gives 1536, and "800kB" gives 800,000 / 1,048,576, about 0.76.
    return *number * bytes / (1024.0 * 1024.0);
  }
  // A number without a unit is refused, a bare "0" included.
  return std::nullopt;
}

}  // namespace

common::Json ContainerMetrics::to_dict() const {
  common::Json out = common::Json::object();
  out["container_id"] = container_id;
  out["pid"] = pid;
  out["timestamp"] = timestamp;
  out["cpu_percent"] = cpu_percent;
  out["memory_mb"] = memory_mb;
  out["memory_limit_mb"] = memory_limit_mb;
  out["open_files"] = open_files;
  out["network_connections"] = network_connections;
  out["bytes_sent"] = bytes_sent;
  out["bytes_received"] = bytes_received;
  out["bytes_read"] = bytes_read;
  out["bytes_written"] = bytes_written;
  out["process_count"] = process_count;
  out["uptime_seconds"] = uptime_seconds;
  return out;
}

std::optional<std::pair<double, double>> parse_docker_memory(std::string_view field) {
  // "12.5MiB / 2GiB" gives 12.5 and 2048; the blanks around the slash are stripped by
  // `read_size_mb`.
  const std::size_t slash = field.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto used = read_size_mb(field.substr(0, slash));
  const auto limit = read_size_mb(field.substr(slash + 1));
  // Both sizes or neither, so a usage figure is never paired with a limit that could not be read.
  if (!used || !limit) return std::nullopt;
  return std::make_pair(*used, *limit);
}

ProcPoller::ProcPoller(PlatformMonitor& platform, const common::Context& context, double poll_interval)
    : poll_interval(poll_interval),
      logger(common::Logger::get("oxlan.sensor.proc")),
      platform(platform),
      context_(context) {}

ContainerMetrics ProcPoller::get_metrics(int pid, std::string_view container_id) const {
  ContainerMetrics metrics;
  metrics.container_id = std::string(container_id);
  metrics.pid = pid;
  metrics.timestamp = context_.clock.now();

  const ResourceUsage usage = platform.get_resource_usage(pid);
  metrics.cpu_percent = usage.cpu_percent;
  metrics.memory_mb = usage.memory_mb;

  // Each query stands alone: one that fails keeps its default and the next still runs.
  try {
    metrics.network_connections = static_cast<std::int64_t>(platform.get_network_connections(pid).size());
  } catch (const std::exception&) {
    metrics.network_connections = 0;
  }
  try {
    metrics.open_files = static_cast<std::int64_t>(platform.get_open_files(pid).size());
  } catch (const std::exception&) {
    metrics.open_files = 0;
  }
  try {
    // The answer goes into a local first, so a query that throws has changed neither counter.
    const IoStats io = platform.get_io_stats(pid);
    metrics.bytes_read = io.bytes_read;
    metrics.bytes_written = io.bytes_written;
  } catch (const std::exception&) {
    // Both counters stay as they were.
  }
  try {
    // The monitor lists the process's children without the process itself, hence the added one;
    // when the query throws, the process alone is counted.
    metrics.process_count = static_cast<std::int64_t>(platform.get_child_processes(pid).size()) + 1;
  } catch (const std::exception&) {
    metrics.process_count = 1;
  }
  return metrics;
}

std::optional<ContainerMetrics> ProcPoller::get_docker_metrics(std::string_view container_id) const {
  // A container name never begins with "-": such an id would be read as an option.
  if (container_id.empty() || container_id.front() == '-') return std::nullopt;
  common::ProcessOptions options;
  options.timeout = std::chrono::milliseconds(static_cast<int>(kDockerTimeoutSeconds * 1000));
  options.output_cap = 64 * 1024;
  // `--no-stream` makes the program print one sample and exit; without it, it would keep printing
  // until the timeout.
  const common::ProcessResult result = context_.containers.run(
      {"stats", std::string(container_id), "--no-stream", "--format", std::string(kStatsFormat)}, options);
  if (!result.succeeded()) return std::nullopt;
  std::optional<ContainerMetrics> metrics = read_docker_stats(result.out);
  if (!metrics) return std::nullopt;
  // The reader sees only the program's output, so the id and the time are added here. `pid` is not
  // set on this road.
  metrics->container_id = std::string(container_id);
  metrics->timestamp = context_.clock.now();
  return metrics;
}

std::optional<ContainerMetrics> read_docker_stats(std::string_view output) {
  // Takes off the final line end, which would otherwise stay on the last field.
  output = common::text::strip(output);
  if (output.empty()) return std::nullopt;
  const std::vector<std::string> fields = common::text::split(output, "\t");
  ContainerMetrics metrics;
  if (!fields.empty()) {
    std::string cpu = fields[0];
    // "12.34%" becomes "12.34", as `read_float` refuses a trailing sign.
    std::erase(cpu, '%');
    const auto value = read_float(cpu);
    // An unreadable CPU figure refuses the whole sample, so a starting container that prints "--"
    // gives no metrics instead of zeros.
    if (!value) return std::nullopt;
    metrics.cpu_percent = *value;
  }
  if (fields.size() >= 2) {
    // An unreadable memory field leaves the defaults: the CPU and process figures still count.
    if (const auto memory = parse_docker_memory(fields[1])) {
      metrics.memory_mb = memory->first;
      metrics.memory_limit_mb = memory->second;
    }
  }
  // A shorter line is still accepted and leaves the count at its default, but a count that is
  // there and does not read refuses the sample.
  if (fields.size() >= 3) {
    const auto count = read_int(fields[2]);
    if (!count) return std::nullopt;
    metrics.process_count = *count;
  }
  return metrics;
}

}  // namespace oxlan::sensor
