#pragma once
// The one platform monitor of the process, made and probed on the first request.

#include <memory>
#include <string_view>

#include "common/context.hpp"
#include "proc_info/process_info.hpp"
#include "proc_info/sock_diag.hpp"
#include "sensor/platform_monitor.hpp"

namespace oxlan::sensor {

// The running system: "linux", "win32", "darwin", or another word for any other system.
std::string_view running_platform();

// The process-wide monitor for the running system; every call answers the same one, made over
// the first caller's context. That context (the real world `main` builds; on Windows the one of
// sensor/windows_launcher.hpp) must live as long as the process.
PlatformMonitor& get_platform_monitor(const common::Context& context);

// A new, probed monitor for `platform` ("linux" -> LinuxMonitor, "win32" -> WindowsMonitor,
// "darwin" -> MacOSMonitor, anything else -> the base PlatformMonitor), over `context`, with
// the optional facility (nullptr when absent; the Linux monitor never uses it) and the
// in-process socket table of the Linux monitor (nullptr: programs only).
std::unique_ptr<PlatformMonitor> _create_platform_monitor(std::string_view platform, const common::Context& context,
                                                          std::shared_ptr<proc_info::ProcessInfo> facility,
                                                          std::shared_ptr<proc_info::TcpSocketSource> sockets);

}  // namespace oxlan::sensor
