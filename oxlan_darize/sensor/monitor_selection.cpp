/*
 * Chooses the monitor class for a platform word and hands it out already probed. The word for the
 * running system is fixed at compile time, but the factory takes it as an argument and so can also
 * build the monitor of another system. The process-wide instance joins the two on first use, and
 * later callers share it.
 */
#include "sensor/monitor_selection.hpp"

#include <utility>

#include "proc_control/system_world.hpp"
#include "sensor/linux_monitor.hpp"
#include "sensor/macos_monitor.hpp"
#include "sensor/windows_monitor.hpp"

#ifdef _WIN32
#include "sensor/windows_launcher.hpp"
#endif

namespace oxlan::sensor {

std::string_view running_platform() {
#if defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

std::unique_ptr<PlatformMonitor> _create_platform_monitor(std::string_view platform, const common::Context& context,
                                                          std::shared_ptr<proc_info::ProcessInfo> facility,
                                                          std::shared_ptr<proc_info::TcpSocketSource> sockets) {
  std::unique_ptr<PlatformMonitor> monitor;
  if (platform == "linux") {
    monitor = std::make_unique<LinuxMonitor>(context, std::move(sockets));
  } else if (platform == "win32") {
    monitor = std::make_unique<WindowsMonitor>(context, std::move(facility));
  } else if (platform == "darwin") {
    monitor = std::make_unique<MacOSMonitor>(context, std::move(facility));
  } else {
    monitor = std::make_unique<PlatformMonitor>(context);
  }
  // The probe is virtual, so it runs on the finished object and not from the base constructor,
  // where the derived version would not be called.
  monitor->detect_capabilities();
  return monitor;
}

PlatformMonitor& get_platform_monitor() {
  // Made once, under the static-initialisation guard: a racing first caller waits for the probe,
  // and a failed construction leaves nothing behind for the next call to trip over.
  static const std::unique_ptr<PlatformMonitor> monitor = [] {
#ifdef _WIN32
    const common::Context& context = windows_system_context();
#else
    const common::Context& context = proc_control::system_context();
#endif
    // Null here tells the monitor that it has to do without the facility.
    std::shared_ptr<proc_info::ProcessInfo> facility =
        PSUTIL_AVAILABLE ? proc_info::make_system_process_info(context) : nullptr;
    return _create_platform_monitor(running_platform(), context, std::move(facility),
                                    proc_info::make_netlink_tcp_source());
  }();
  // Callers borrow the monitor; it stays owned by the static pointer until the program exits.
  return *monitor;
}

}  // namespace oxlan::sensor
