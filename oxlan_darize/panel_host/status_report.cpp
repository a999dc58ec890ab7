/*
 * Gathers what the dashboard shows about the installation into one JSON object. status_report runs
 * the probes first (Python, the signature store, the container engine, Playwright, the settings),
 * then builds the list of layers and the top-level fields from their results. The helpers turn a
 * missing or unusable file, or a monitor source that throws a standard exception, into a plain
 * default, so those leave the report whole. Nothing is kept between calls.
 */
#include "panel_host/status_report.hpp"

#include <system_error>

#include "common/files.hpp"
#include "common/python_probe.hpp"
#include "common/text.hpp"
#include "sensor/monitor_records.hpp"
#include "sensor/platform_monitor.hpp"

namespace oxlan::panel_host {

namespace {

using common::Json;

constexpr const char* kMonitorHint = "Install ss (iproute2) and inotify-tools for deeper process monitoring.";

// The user's own file as JSON; none when it is missing, unreadable, too large, no JSON, or
// open to another user's writes (the store is never read through a link).
std::optional<Json> read_json_file(const common::Context& context, const std::filesystem::path& path,
                                   std::size_t max_bytes, common::Links links) {
  const common::Expected<std::string> text = common::read_own_file(context.paths.oxlan_home(), path, max_bytes, links);
  if (!text) return std::nullopt;
  common::Expected<Json> parsed = common::parse_json(*text, common::JsonReading::kLenient);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Python's truth of a JSON value.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  // Arrays and objects are left here: [] and {} are false, while [0] is true because only the size
  // counts.
  return !value.empty();
}

std::int64_t signature_count(const common::Context& context) {
  const std::optional<Json> store =
      read_json_file(context, context.paths.threat_db(), common::kStoreReadLimit, common::Links::kRefuse);
  if (!store) return 0;
  // The count is the size of the outermost value, with no look at the entries: {"a": 1, "b": 2}
  // gives 2 and [] gives 0. A string counts by its length; a number, a boolean or null gives 0, as
  // does a store that can't be read.
  if (store->is_object() || store->is_array()) return static_cast<std::int64_t>(store->size());
  if (store->is_string()) return static_cast<std::int64_t>(common::text::length(store->get_ref<const std::string&>()));
  return 0;
}

bool colony_connecting(const common::Context& context, const std::optional<Json>& settings) {
  // The environment can only switch this off. One of the four words, in upper or lower case, wins
  // over the settings; with any other value the settings still decide.
  const std::string word = common::text::lower(context.environment.get("OXLAN_COLONY").value_or("on"));
  if (word == "off" || word == "0" || word == "false" || word == "no") return false;
  if (!settings || !settings->is_object()) return false;
  const auto found = settings->find("join_community_colony");
  // A settings object without the key counts as joined, but no settings object at all does not: {}
  // gives true, {"join_community_colony": 0} gives false, and a missing file has already given
  // false above.
  return found == settings->end() || truthy(*found);
}

Json mode_of(const std::optional<Json>& settings) {
  if (!settings || !settings->is_object()) return "balanced";
  const auto found = settings->find("mode");
  // The value is passed on as it stands, whatever its JSON kind; "balanced" stands in only for a
  // missing key or missing settings.
  return found == settings->end() ? Json("balanced") : *found;
}

Json layer(std::string_view name, std::string_view status, std::string_view text) {
  Json entry = Json::object();
  entry["name"] = std::string(name);
  entry["status"] = std::string(status);
  entry["status_text"] = std::string(text);
  return entry;
}

// This overload always writes "help", as null when there is nothing to advise. Entries made by the
// three-argument one have no such key, so a reader of the report must allow for both shapes.
Json layer(std::string_view name, std::string_view status, std::string_view text,
           const std::optional<std::string>& help) {
  Json entry = layer(name, status, text);
  entry["help"] = help ? Json(*help) : Json(nullptr);
  return entry;
}

}  // namespace

// This and the two functions below each ask the monitor source anew and catch its failure
// themselves. A source that throws therefore gives "limited", "Basic monitoring" and the hint, the
// same as a level other than ENHANCED.
std::string monitor_status_key(const MonitorSource& monitor) {
  try {
    return monitor().level == sensor::MonitoringLevel::ENHANCED ? "active" : "limited";
  } catch (const std::exception&) {
    return "limited";
  }
}

std::string monitor_status_text(const MonitorSource& monitor) {
  try {
    const sensor::PlatformMonitor& found = monitor();
    if (found.level != sensor::MonitoringLevel::ENHANCED) return "Basic monitoring";
    if (found._capabilities.empty()) return "Enhanced";
    // At most the first three capabilities are named. The min keeps the end iterator inside the
    // container: with five it copies three, with two it copies both.
    const std::vector<std::string> shown(
        found._capabilities.begin(), found._capabilities.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                                       3, found._capabilities.size())));
    return "Enhanced (" + common::text::join(shown, ", ") + ")";
  } catch (const std::exception&) {
    return "Basic monitoring";
  }
}

std::optional<std::string> monitor_help_text(const MonitorSource& monitor) {
  try {
    if (monitor().level == sensor::MonitoringLevel::ENHANCED) return std::nullopt;
  } catch (const std::exception&) {
  }
  return std::string(kMonitorHint);
}

Json status_report(const common::Context& context, const MonitorSource& monitor) {
  // Python is looked up once, and the result serves both the version and the Playwright probe, so
  // the two speak of the same interpreter.
  const std::optional<std::filesystem::path> python = common::find_python(context);
  const std::string python_version = common::python_version(context, python);
  const std::int64_t signatures = signature_count(context);
  const bool docker = context.containers.command_available();
  // Kept apart from the command check above: "docker_available" tells that the command is there,
  // while the Container Isolation layer needs an engine that is ready. The first can be true while
  // the layer is inactive.
  const bool containers = context.containers.ready() == common::EngineReadiness::kReady;
  const bool playwright = common::playwright_loads(context, python);
  // One read serves both the colony state and the mode, so a save during the report can't make
  // them come from different settings.
  const std::optional<Json> settings =
      read_json_file(context, context.paths.config(), common::kSettingsReadLimit, common::Links::kFollow);
  const bool colony = colony_connecting(context, settings);

  Json layers = Json::array();
  layers.push_back(layer("Threat Scanner", "active", "Active"));
  layers.push_back(layer("Threat Database", "active", "Active"));
  layers.push_back(layer("Policy Protection", "active", "Active"));
  layers.push_back(layer(
      "Container Isolation", containers ? "active" : "inactive", containers ? "Available" : "Not available",
      containers ? std::nullopt : std::optional<std::string>("Install Docker Desktop for full container isolation.")));
  layers.push_back(layer("Browser Protection", playwright ? "active" : "inactive",
                         playwright ? "Available" : "Not available", std::nullopt));
  layers.push_back(layer("Behavioral Monitor", monitor_status_key(monitor), monitor_status_text(monitor),
                         monitor_help_text(monitor)));
  layers.push_back(layer("Threat Response", "active", "Active"));
  layers.push_back(layer(
      "Community Darize", colony ? "active" : "inactive", colony ? "Active" : "Standalone",
      colony ? std::nullopt
             : std::optional<std::string>("Standalone mode \u2014 your threat detection is fully active locally.")));

  Json report = Json::object();
  report["version"] = kVersion;
  report["python_version"] = python_version;
  report["mode"] = mode_of(settings);
  report["threat_signatures"] = signatures;
  report["colony_status"] = colony ? "connecting" : "standalone";
  report["docker_available"] = docker;
  report["layers"] = std::move(layers);
  return report;
}

}  // namespace oxlan::panel_host
