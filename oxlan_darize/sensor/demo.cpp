/*
 * Walks through the sensor's features on the running process and prints a report. run_demo sets up
 * logging, picks the platform monitor and fills a DemoSetting; demo then loads a policy, scans two
 * sample addresses, polls once and prints the statistics. A step that fails returns its error from
 * demo, and run_demo turns that, or an exception, into a message on standard error and exit status
 * 1.
 */
#include "sensor/demo.hpp"

#include <unistd.h>

#include <exception>
#include <iostream>
#include <utility>

#include "common/log.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "rule_forge/templates.hpp"
#include "sensor/monitor_selection.hpp"

namespace oxlan::sensor {

namespace {

const std::string kRule(60, '=');
// A clean sample and a phishing-like one (a payment service's login imitated under a
// throw-away top-level domain).
const std::vector<std::string> kSampleAddresses = {"https://www.google.com", "https://paypal-secure-login.tk/signin"};
constexpr std::string_view kContainerId = "self_test";
constexpr std::size_t kListedEntries = 5;
constexpr std::size_t kCommandWidth = 60;

// "    Rule Forge:     OK": every answer in the 21st column.
std::string status_line(std::string_view label, bool present) {
  std::string line = "    " + std::string(label);
  // "    Rule Forge:" has 15 characters and gets five spaces. A longer label is not cut, so its
  // answer would move to the right.
  if (line.size() < 20) line.append(20 - line.size(), ' ');
  return line + (present ? "OK" : "N/A");
}

void print_scan(std::ostream& out, const std::vector<ScanResult>& results) {
  for (const ScanResult& result : results) {
    out << "  " << gate_probe::to_string(result.threat_level) << ": ";
    if (result.threats.empty()) {
      out << "clean\n";
    } else {
      // Python's display of a list of texts: ['a', 'b'].
      const std::size_t shown = std::min<std::size_t>(result.threats.size(), 2);
      // The minimum taken above keeps the end of this range inside the list when there is a single
      // threat.
      const std::vector<std::string> first(result.threats.begin(),
                                           result.threats.begin() + static_cast<std::ptrdiff_t>(shown));
      out << common::py_repr(common::Json(first)) << '\n';
    }
  }
}

}  // namespace

// The setting is taken by value because its quarantine and control are moved out into the sensor;
// neither may be used from the setting after that.
common::Expected<void> demo(std::ostream& out, DemoSetting setting) {
  PlatformMonitor& platform = setting.platform;
  const Availability& available = setting.availability;

  out << kRule << "\n  OXLAN SENSOR v2 (ENHANCED PLATFORM-NATIVE) -- DEMO\n" << kRule << '\n';

  out << "\n  Platform:    " << setting.platform_name << '\n';
  out << "  Level:       " << to_string(platform.level) << '\n';
  out << "  Capabilities: "
      << (platform._capabilities.empty() ? std::string("basic only") : common::text::join(platform._capabilities, ", "))
      << '\n';

  // Stays null when the rule forge is unavailable, and the sensor is then built with no policy.
  std::shared_ptr<Policy> policy;
  if (available.rule_forge) {
    policy = std::make_shared<Policy>(rule_forge::PolicyTemplates::code_execution());
    out << "\n  Policy loaded: " << policy->name << '\n';
    out << "  Policy hash: " << policy->get_policy_hash() << '\n';
    out << "  Rules: " << policy->rules.size() << '\n';
  }

  SensorOptions options;
  options.policy = policy;
  // A scanner supplied in the setting is preferred over a new one built on the context.
  if (available.gate_probe)
    options.gate_probe = setting.scanner ? setting.scanner : std::make_shared<InputScanner>(setting.context);
  options.quarantine_manager = std::move(setting.quarantine);
  options.alerts = setting.alerts;
  OxlanSensorV2 sensor(platform, setting.context, std::move(options), std::move(setting.control), available);

  out << "\n--- Pre-Scan Demo ---\n";
  // Both flags must hold. Otherwise a line says so and the demonstration goes on with the poll.
  if (available.gate_probe && GATEPROBE_AVAILABLE) {
    auto results = sensor.pre_scan(kSampleAddresses);
    // A failed scan ends the demonstration here; what was already printed stays in the stream,
    // without the closing banner.
    if (!results) return results.take_error();
    print_scan(out, *results);
  } else {
    out << "  Gate-probe not available (standalone mode)\n";
  }

  out << "\n--- Self-Poll Demo (monitoring this process) ---\n";
  const auto polled = sensor.poll_once(setting.pid, std::string(kContainerId));
  if (!polled) return polled.take_error();
  const ContainerMetrics& metrics = polled->metrics;
  out << "  PID: " << setting.pid << '\n';
  out << "  CPU: " << common::format_fixed(metrics.cpu_percent, 1) << "%\n";
  out << "  Memory: " << common::format_fixed(metrics.memory_mb, 1) << "MB\n";
  out << "  Open files: " << metrics.open_files << '\n';
  out << "  Network connections: " << metrics.network_connections << '\n';
  // One is taken off for the polled process itself: a count of 3 prints as 2 children.
  out << "  Child processes: " << metrics.process_count - 1 << '\n';
  out << "  Bytes read: " << metrics.bytes_read << '\n';
  out << "  Bytes written: " << metrics.bytes_written << '\n';
  out << "  Verdict: " << rule_forge::to_string(polled->verdict) << '\n';
  if (!polled->connections.empty()) {
    out << "\n  Active connections:\n";
    for (std::size_t i = 0; i < polled->connections.size() && i < kListedEntries; ++i) {
      const NetworkConnection& connection = polled->connections[i];
      // Address and state are escaped so that control characters in them cannot act on the
      // terminal.
      out << "    -> " << common::text::escape_control(connection.remote_ip) << ':' << connection.remote_port << " ("
          << common::text::escape_control(connection.state) << ")\n";
    }
  }
  if (!polled->children.empty()) {
    out << "\n  Child processes:\n";
    for (std::size_t i = 0; i < polled->children.size() && i < kListedEntries; ++i) {
      const ChildProcess& child = polled->children[i];
      // The command is cut to 60 before it is escaped, so the cut cannot split an escape sequence;
      // the printed text may therefore be longer than 60.
      out << "    PID " << child.pid << ": "
          << common::text::escape_control(common::text::head(child.command, kCommandWidth)) << '\n';
    }
  }

  out << "\n--- Sensor Stats ---\n";
  const common::Json stats = sensor.get_stats();
  for (const auto& [key, value] : stats.items()) out << "  " << key << ": " << common::py_str(value) << '\n';

  out << "\n  Integration status:\n";
  out << status_line("Rule Forge:", available.rule_forge) << '\n';
  out << status_line("Quarantine:", available.quarantine) << '\n';
  out << status_line("Gate-Probe:", available.gate_probe) << '\n';
  out << status_line("psutil:", available.psutil) << '\n';

  out << "\n" << kRule << "\n  ALL SENSOR v2 DEMOS PASSED\n" << kRule << '\n';
  return {};
}

int run_demo(const common::Context& context, const std::vector<std::string>& args) {
  // An empty factory means that no quarantine holder is made.
  return run_demo(context, args, HolderFactory{});
}

int run_demo(const common::Context& context, const std::vector<std::string>& /*args*/,
             const HolderFactory& make_holder) {
  // Set up before the monitor is fetched, so that messages logged from there on use this format.
  common::basic_config("%(levelname)s | %(name)s | %(message)s", common::LogLevel::kInfo);
  try {
    PlatformMonitor& platform = get_platform_monitor(context);
    const std::string_view platform_name = running_platform();
    // The values are matched to DemoSetting's members by position, so a member added there needs
    // its value at the same place here.
    DemoSetting setting{platform,
                        context,
                        platform_name,
                        static_cast<int>(::getpid()),
                        default_target_control(platform_name, context),
                        nullptr,
                        Availability{},
                        nullptr,
                        nullptr};
    // Testing the factory first matters, as calling an empty std::function throws. This must also
    // come before the setting is moved into demo.
    if (make_holder && setting.availability.quarantine) setting.quarantine = make_holder(context, setting.alerts);
    const auto done = demo(std::cout, std::move(setting));
    // Flushed before anything goes to standard error, so the report so far appears ahead of the
    // failure message when both reach the same terminal.
    std::cout.flush();
    if (!done) {
      std::cerr << "Sensor demonstration failed: " << common::text::escape_control(done.error()) << '\n';
      return 1;
    }
    return 0;
  } catch (const std::exception& failure) {
    // An exception skips the flush above, so it is repeated here for the same ordering.
    std::cout.flush();
    std::cerr << "Sensor demonstration failed: " << common::text::escape_control(failure.what()) << '\n';
    return 1;
  }
}

}  // namespace oxlan::sensor
