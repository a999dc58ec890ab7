#pragma once
// The process sensor's scripted demonstration (`oxlan-module sensor`): the monitor's reach, the
// code-execution policy, a pre-scan of two addresses, one poll of the demonstration's own
// process, the sensor's statistics and the libraries this build holds.

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "notifications/manager.hpp"
#include "sensor/platform_monitor.hpp"
#include "sensor/sensor_v2.hpp"
#include "sensor/target_control.hpp"

namespace oxlan::sensor {

// What one demonstration works with; run_demo hands in the running system's.
struct DemoSetting {
  PlatformMonitor& platform;
  const common::Context& context;
  std::string_view platform_name;  // "linux", "win32", "darwin" ...
  int pid;                         // the process the self-poll watches
  std::unique_ptr<TargetControl> control;
  std::shared_ptr<InputScanner> scanner;  // none: a default one when the build has the screens
  Availability availability;
  // Where the sensor hands a QUARANTINE verdict; none: the watched tree is suspended (which the
  // sensor refuses for the demonstration's own process).
  std::shared_ptr<QuarantineHolder> quarantine;
  // Where the sensor's alerts go; none: the process-wide manager over the context.
  notifications::NotificationManager* alerts = nullptr;
};

// Makes the quarantine holder of a demonstration in `context`, raising its alerts through
// `alerts` (none: the process-wide manager). The quarantine library, above this one, offers it.
using HolderFactory = std::function<std::shared_ptr<QuarantineHolder>(const common::Context& context,
                                                                      notifications::NotificationManager* alerts)>;

// Prints the demonstration to `out`; a failing step ends it there with its reason.
common::Expected<void> demo(std::ostream& out, DemoSetting setting);

// Logs at INFO to standard error, runs the demonstration on this process in the given world
// (which must live as long as the process: it becomes the platform monitor's) and answers the
// exit status (1 when a step failed). Arguments are ignored. Without a holder factory the
// sensor has no quarantine holder.
int run_demo(const common::Context& context, const std::vector<std::string>& args);
int run_demo(const common::Context& context, const std::vector<std::string>& args, const HolderFactory& make_holder);

}  // namespace oxlan::sensor
