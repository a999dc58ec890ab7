#pragma once
// How the sensor ends or suspends the process it watches. A watched program is a tree (an
// interpreter starts helpers, which may start their own sessions), so both act on the whole
// tree; neither prints, logs or throws: the outcome is the only report. Tests hand in fakes.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "common/context.hpp"

namespace oxlan::sensor {

enum class ControlOutcome {
  kDone,              // the tree was signalled
  kNoSuchProcess,     // the process is gone
  kPermissionDenied,  // the process exists but may not be signalled by us
  kRefused,           // pid <= 1, this program, its group or one of its ancestors: never signalled
  kFailed,            // anything else (no process table, no means on this system)
};

class TargetControl {
 public:
  virtual ~TargetControl() = default;
  // Kills `pid` and every process below it.
  virtual ControlOutcome kill_tree(int pid) = 0;
  // Suspends `pid` and every process below it, parent first.
  virtual ControlOutcome stop_tree(int pid) = 0;
};

// True for the targets no control may ever signal (proc_control/signals.hpp: pid <= 1, this
// program, its own process group, its ancestors), read through `proc_root`; without one (an
// empty path: Windows) only by number.
bool refused_target(int pid, const std::filesystem::path& proc_root);

// The tree primitives of proc_control over a /proc root (freeze first, then kill every member).
std::unique_ptr<TargetControl> tree_target_control(std::filesystem::path proc_root);
// Windows: "taskkill /F /T /PID <pid>" through the launcher (5 s cap); `suspend` suspends one
// process (the native routine; without it suspending answers kFailed).
std::unique_ptr<TargetControl> taskkill_target_control(common::ProcessLauncher& launcher,
                                                       std::function<bool(int)> suspend = nullptr);
// The one for `platform` ("win32" -> taskkill, anything else -> the tree primitives over the
// context's /proc root).
std::unique_ptr<TargetControl> default_target_control(std::string_view platform, const common::Context& context);

}  // namespace oxlan::sensor
