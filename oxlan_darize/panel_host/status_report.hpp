#pragma once
// GET /api/status: the version, the mode chosen in the settings, the size of the signature store,
// the colony's state and the eight protection layers, built anew for every request. The layers
// ask the same container readiness check and Playwright probe as the `status` command.

#include <functional>
#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/json_text.hpp"

namespace oxlan::sensor {
class PlatformMonitor;
}

namespace oxlan::panel_host {

inline constexpr const char* kVersion = "0.4.0";

// Where the report finds the process monitor; it may throw (a monitor that cannot be made).
using MonitorSource = std::function<sensor::PlatformMonitor&()>;

// The Behavioral Monitor layer's three texts: "active" / "limited", "Enhanced (...)" /
// "Basic monitoring", and the install hint (none at the enhanced level). A monitor that cannot
// be had or read gives the limited answers.
std::string monitor_status_key(const MonitorSource& monitor);
std::string monitor_status_text(const MonitorSource& monitor);
std::optional<std::string> monitor_help_text(const MonitorSource& monitor);

common::Json status_report(const common::Context& context, const MonitorSource& monitor);

}  // namespace oxlan::panel_host
