/*
 * Supplies what the per-system monitors share: empty answers for them to override, a whole-tree
 * look composed from the single queries, and the helpers that find and run programs and record the
 * probe's result. The composed look calls the virtual queries, so a monitor that overrides only
 * those still gets a working `observe`. Failures of a program are turned into an empty optional
 * here, which spares the callers any handling of launch errors.
 */
#include "sensor/platform_monitor.hpp"

#include <chrono>
#include <utility>

#include "common/text.hpp"
#include "proc_info/proc_files.hpp"
#include "sensor/tree_walk.hpp"

namespace oxlan::sensor {

namespace {

// "\r\n" and a lone "\r" become "\n".
std::string unify_line_ends(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    // Steps over the "\n" of a pair so that it yields one line end: "a\r\nb\rc" becomes "a\nb\nc".
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

}  // namespace

PlatformMonitor::PlatformMonitor(const common::Context& context)
    : logger(common::Logger::get("oxlan.sensor.platform")), context_(context) {}

std::vector<NetworkConnection> PlatformMonitor::get_network_connections(int) {
  return {};
}
std::vector<FileActivity> PlatformMonitor::get_open_files(int) {
  return {};
}
IoStats PlatformMonitor::get_io_stats(int) {
  return {};
}
std::vector<ChildProcess> PlatformMonitor::get_child_processes(int) {
  return {};
}
ResourceUsage PlatformMonitor::get_resource_usage(int) {
  return {};
}

std::vector<ChildProcess> PlatformMonitor::get_descendants(int pid) {
  return walk_below(pid, [this](int parent) { return get_child_processes(parent); });
}

common::Expected<TreeSegments> PlatformMonitor::shared_memory_left(int /*pid*/, std::uint64_t /*start_time*/) {
  return TreeSegments{};
}

Observation PlatformMonitor::observe(int pid) {
  Observation observation;
  // Descendants come first because the loop below asks for the open files of each. Connections,
  // storage and usage are asked for the root pid alone, and `found` keeps its default of false.
  observation.descendants = get_descendants(pid);
  observation.connections = get_network_connections(pid);
  observation.open_files = get_open_files(pid);
  for (const ChildProcess& child : observation.descendants) {
    // The root's files stand first, followed by those of the descendants in the order they were
    // found.
    for (FileActivity& file : get_open_files(child.pid)) observation.open_files.push_back(std::move(file));
  }
  observation.io = get_io_stats(pid);
  observation.usage = get_resource_usage(pid);
  return observation;
}

Observation PlatformMonitor::observe_reading(int pid, const BeforeReading& /*before_reading*/, bool /*read_again*/) {
  return observe(pid);
}

std::optional<Observation> PlatformMonitor::observe_with(int, const std::vector<int>&, int, const BeforeReading&,
                                                         bool) {
  return std::nullopt;
}

std::optional<std::string> PlatformMonitor::_run_cmd(const std::vector<std::string>& cmd, double timeout) const {
  const std::string name = cmd.empty() ? std::string() : cmd.front();
  common::ProcessOptions options;
  // Seconds become whole milliseconds, with any fraction cut off: 0.5 gives 500.
  options.timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000.0));
  const common::ProcessResult result = context_.launcher.run(cmd, options);
  switch (result.status) {
    case common::ProcessStatus::kNotFound:
      OXLAN_LOG(logger, kDebug, "Command not found: " + name);
      return std::nullopt;
    case common::ProcessStatus::kTimedOut:
      OXLAN_LOG(logger, kDebug, "Command timed out: " + name);
      return std::nullopt;
    case common::ProcessStatus::kStartFailed:
      OXLAN_LOG(logger, kDebug, "Command failed (" + name + "): " + result.error);
      return std::nullopt;
    // Both of these ran to an end, so the check of `succeeded()` below decides whether the output
    // counts.
    case common::ProcessStatus::kSignaled:
    case common::ProcessStatus::kExited:
      break;
  }
  if (!result.succeeded()) return std::nullopt;
  // A copy, since `result` is const and a cut listing is shortened here. With no line end at all,
  // nothing whole was read and the text becomes empty.
  std::string out = result.out;
  // A listing cut at the byte cap ends in a partial line, which could read as another row.
  if (result.out_truncated) out.resize(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  // Decoding follows the cut, so a character split at the cap is gone with its partial line, and
  // the line readers then meet "\n" only.
  return unify_line_ends(proc_info::outside_text(out));
}

void PlatformMonitor::finish_probe(std::string_view system, std::vector<std::string> words) {
  _capabilities = std::move(words);
  // The level is only ever raised here; an empty word list leaves it as it was.
  if (!_capabilities.empty()) level = MonitoringLevel::ENHANCED;
  const std::string listed = _capabilities.empty() ? std::string("none") : common::text::join(_capabilities, ", ");
  OXLAN_LOG(logger, kInfo,
            std::string(system) + " monitoring: " + std::string(to_string(level)) + " (capabilities: " + listed + ")");
}

std::optional<std::filesystem::path> PlatformMonitor::find_program(std::string_view name) const {
  return context_.lookup.find(name);
}

std::string PlatformMonitor::program(const std::optional<std::filesystem::path>& found, std::string_view name) {
  // The bare name leaves the search for the program to the launcher.
  return found ? found->string() : std::string(name);
}

}  // namespace oxlan::sensor
