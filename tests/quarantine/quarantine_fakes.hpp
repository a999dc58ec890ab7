#pragma once
// What the quarantine tests hand a manager: a made-up world (no container engine unless a test
// gives it one), a monitor that answers scripted observations, a scripted facility, and the
// records of the "oxlan.quarantine" channel.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "proc_info/process_info.hpp"
#include "quarantine/manager.hpp"
#include "sensor/platform_monitor.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::quarantine::testing {

// Observations by pid; any other pid was not found.
class ObservationMonitor : public sensor::PlatformMonitor {
 public:
  using sensor::PlatformMonitor::PlatformMonitor;
  sensor::Observation observe(int pid) override {
    asked.push_back(pid);
    const auto found = seen.find(pid);
    if (found == seen.end()) return {};
    sensor::Observation observation = found->second;
    observation.found = true;
    return observation;
  }
  std::map<int, sensor::Observation> seen;
  std::vector<int> asked;
};

// Facts by pid; any other pid has no such process.
class ScriptedFacility : public proc_info::ProcessInfo {
 public:
  struct Facts {
    proc_info::ProcessDescription description;
    double cpu = 0.0;
    std::uint64_t resident = 0;
  };
  common::Expected<std::vector<proc_info::TcpConnection>> tcp_connections(int) override { return missing(); }
  common::Expected<std::vector<int>> descendants(int) override { return missing(); }
  common::Expected<proc_info::ProcessDescription> describe(int pid) override {
    if (!facts.count(pid)) return missing();
    return facts[pid].description;
  }
  common::Expected<double> cpu_percent(int pid, double interval) override {
    intervals.push_back(interval);
    if (!facts.count(pid)) return missing();
    return facts[pid].cpu;
  }
  common::Expected<std::uint64_t> resident_bytes(int pid) override {
    if (!facts.count(pid)) return missing();
    return facts[pid].resident;
  }
  std::map<int, Facts> facts;
  std::vector<double> intervals;

 private:
  static common::Error missing() { return common::Error{"no such process", proc_info::ProcInfoError::kNoSuchProcess}; }
};

// A fake world in a temporary home, a manager over it, and the quarantine channel's records
// (debug and above) while it lives.
struct ManagerBench {
  explicit ManagerBench(double hold_timeout = 300.0, std::filesystem::path proc_root = "/proc")
      : world(home.path(), std::move(proc_root)), hold_timeout_seconds(hold_timeout) {
    logger.set_level(common::LogLevel::kDebug);
  }
  ~ManagerBench() { logger.set_level(common::LogLevel::kNotSet); }
  ManagerBench(const ManagerBench&) = delete;
  ManagerBench& operator=(const ManagerBench&) = delete;

  QuarantineManager& manager() {
    if (!made) {
      QuarantineOptions options;
      options.hold_timeout = hold_timeout_seconds;
      options.alerts = alerts;
      options.monitor = monitor;
      options.process_info = facility;
      made = std::make_unique<QuarantineManager>(world.context(), std::move(options));
    }
    return *made;
  }
  // The container engine is there; `top` finds no container unless told otherwise, so a freeze
  // learns nothing and holds its case.
  void with_docker() {
    world.containers.command_present = true;
    world.containers.answer("top", oxlan::testing::exited(1, "", "Error response from daemon: No such container: x"));
  }
  std::vector<std::vector<std::string>> docker_calls() const {
    std::vector<std::vector<std::string>> calls;
    for (const auto& call : world.containers.calls) calls.push_back(call.argv);
    return calls;
  }
  std::filesystem::path archive() const { return home.path() / ".oxlan" / "quarantine"; }
  bool logged(std::string_view fragment) const { return capture.contains(fragment); }

  oxlan::testing::TempDir home;
  oxlan::testing::FakeWorld world;
  double hold_timeout_seconds;
  QuarantineAlerts alerts;
  std::shared_ptr<ObservationMonitor> monitor = std::make_shared<ObservationMonitor>(world.context());
  std::shared_ptr<ScriptedFacility> facility = std::make_shared<ScriptedFacility>();
  common::Logger& logger = common::Logger::get("oxlan.quarantine");
  common::LogCapture capture;
  std::unique_ptr<QuarantineManager> made;
};

}  // namespace oxlan::quarantine::testing
