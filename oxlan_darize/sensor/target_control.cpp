/*
 * Ends or suspends a process tree and reports what came of it as a ControlOutcome. Two
 * implementations stand behind one interface: one walks the process table through the proc_control
 * primitives, the other runs taskkill and a supplied suspend function. Both ask refused_target
 * before they touch anything. Where the tree walk signalled nothing, probe looks at the root pid
 * to tell a vanished process from one that may not be signalled.
 */
#include "sensor/target_control.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "proc_control/process_tree.hpp"
#include "proc_control/signals.hpp"
#include "proc_info/process_table.hpp"

#ifdef _WIN32
#include "proc_control/windows_suspend.hpp"
#endif

namespace oxlan::sensor {

namespace {

// What became of a process that none of the tree's members could be signalled for.
ControlOutcome probe(const std::filesystem::path& proc_root, int pid) {
  // Signal 0 delivers nothing and only tests existence and permission. A zombie still passes that
  // test, which is why the process table is read next.
  if (::kill(pid, 0) != 0) return errno == EPERM ? ControlOutcome::kPermissionDenied : ControlOutcome::kNoSuchProcess;
  const auto entry = proc_info::read_proc_stat(proc_root, pid);
  if (!entry || proc_info::dying(*entry, proc_root)) return ControlOutcome::kNoSuchProcess;
  return ControlOutcome::kFailed;
}

// A primitive that refused or found no process table to walk.
ControlOutcome outcome_of(const std::string& error, const std::filesystem::path& proc_root, int pid) {
  // The primitives refuse what the signal rule refuses; any other failure means no process
  // table to walk, and the tree is left alone rather than signalled blindly.
  if (common::text::starts_with(error, "refusing")) return ControlOutcome::kRefused;
  // A permission error is folded into kFailed here; kPermissionDenied is reported only when the
  // tree was walked and no member could be signalled.
  const ControlOutcome seen = probe(proc_root, pid);
  return seen == ControlOutcome::kNoSuchProcess ? seen : ControlOutcome::kFailed;
}

// A primitive that signalled `signalled` processes of the tree.
ControlOutcome outcome_of(std::size_t signalled, const std::filesystem::path& proc_root, int pid) {
  // One signalled process is enough: a tree of three with one signalled counts as done.
  if (signalled > 0) return ControlOutcome::kDone;
  return probe(proc_root, pid);
}

class TreeTargetControl final : public TargetControl {
 public:
  explicit TreeTargetControl(std::filesystem::path proc_root) : proc_root_(std::move(proc_root)) {}

  ControlOutcome kill_tree(int pid) override {
    if (refused_target(pid, proc_root_)) return ControlOutcome::kRefused;
    const auto killed = proc_control::kill_tree(pid, proc_root_);
    // The argument type picks the outcome_of overload: error text here, the number of signalled
    // processes on the next line.
    if (!killed) return outcome_of(killed.error(), proc_root_, pid);
    return outcome_of(*killed, proc_root_, pid);
  }

  ControlOutcome stop_tree(int pid) override {
    if (refused_target(pid, proc_root_)) return ControlOutcome::kRefused;
    const auto frozen = proc_control::freeze_tree(pid, proc_root_);
    if (!frozen) return outcome_of(frozen.error(), proc_root_, pid);
    return outcome_of(frozen->size(), proc_root_, pid);
  }

 private:
  std::filesystem::path proc_root_;
};

// Keeps a reference to the launcher, which must outlive this object.
class TaskkillTargetControl final : public TargetControl {
 public:
  TaskkillTargetControl(common::ProcessLauncher& launcher, std::function<bool(int)> suspend)
      : launcher_(launcher), suspend_(std::move(suspend)) {}

  ControlOutcome kill_tree(int pid) override {
    if (refused_target(pid, {})) return ControlOutcome::kRefused;
    common::ProcessOptions options;
    options.timeout = std::chrono::seconds(5);
    options.output_cap = 64 * 1024;
    // /T takes in the child processes and /F forces the end. Every failure, a timeout included,
    // becomes kFailed and never kPermissionDenied, so the sensor does not turn to the container
    // engine after it.
    const common::ProcessResult result = launcher_.run({"taskkill", "/F", "/T", "/PID", std::to_string(pid)}, options);
    return result.succeeded() ? ControlOutcome::kDone : ControlOutcome::kFailed;
  }

  ControlOutcome stop_tree(int pid) override {
    if (refused_target(pid, {})) return ControlOutcome::kRefused;
    // Without a suspend function nothing is attempted and the answer is kFailed.
    return suspend_ && suspend_(pid) ? ControlOutcome::kDone : ControlOutcome::kFailed;
  }

 private:
  common::ProcessLauncher& launcher_;
  std::function<bool(int)> suspend_;
};

}  // namespace

bool refused_target(int pid, const std::filesystem::path& proc_root) {
  return proc_control::signal_refused(static_cast<pid_t>(pid), proc_root).has_value();
}

std::unique_ptr<TargetControl> tree_target_control(std::filesystem::path proc_root) {
  return std::make_unique<TreeTargetControl>(std::move(proc_root));
}

std::unique_ptr<TargetControl> taskkill_target_control(common::ProcessLauncher& launcher,
                                                       std::function<bool(int)> suspend) {
  return std::make_unique<TaskkillTargetControl>(launcher, std::move(suspend));
}

// The name decides at run time, the build only whether a suspend function is handed over. The
// taskkill control refers to the context's launcher; the tree control keeps its own copy of the
// path.
std::unique_ptr<TargetControl> default_target_control(std::string_view platform, const common::Context& context) {
  if (platform == "win32") {
#ifdef _WIN32
    return taskkill_target_control(context.launcher, [](int pid) {
      return proc_control::win_suspend_resume(static_cast<unsigned long>(pid), false);
    });
#else
    return taskkill_target_control(context.launcher);
#endif
  }
  return tree_target_control(context.proc_root);
}

}  // namespace oxlan::sensor
