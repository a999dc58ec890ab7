#pragma once
// Stand-ins for the outside world of the monitors: programs that answer recorded output,
// a search path of made-up programs, and a scripted process-information facility.

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/log.hpp"
#include "proc_info/process_info.hpp"
#include "proc_info/sock_diag.hpp"
#include "sensor/monitor_records.hpp"
#include "sensor/platform_monitor.hpp"
#include "sensor/sensor_v2.hpp"
#include "sensor/target_control.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::sensor {

// Readable records in the failure messages of the tests.
inline void PrintTo(const NetworkConnection& c, std::ostream* out) {
  *out << "{" << c.remote_ip << ":" << c.remote_port << " local " << c.local_port << " " << c.state << " pid " << c.pid
       << "}";
}
inline void PrintTo(const FileActivity& f, std::ostream* out) {
  *out << "{" << f.path << " fd " << f.fd << " " << f.operation << " pid " << f.pid << "}";
}
inline void PrintTo(const ChildProcess& c, std::ostream* out) {
  *out << "{" << c.pid << " <- " << c.ppid << " " << c.command << "}";
}

}  // namespace oxlan::sensor

namespace oxlan::sensor::testing {

// A recorded output from tests/sensor/fixtures.
inline std::string fixture(std::string_view name) {
  return oxlan::testing::slurp(std::filesystem::path(OXLAN_SOURCE_DIR) / "tests" / "sensor" / "fixtures" / name);
}

// Answers each whole command line ("/bin/ss -tnp") with what it was given; a command line it
// was not given is a program that cannot be found. (The monitors run one program with several
// argument lists, so the answer depends on all of them, not on the program alone.)
class ScriptedLauncher : public common::ProcessLauncher {
 public:
  void answer(const std::string& command_line, std::string out, int exit_code = 0) {
    common::ProcessResult result;
    result.status = common::ProcessStatus::kExited;
    result.exit_code = exit_code;
    result.out = std::move(out);
    answers_[command_line] = std::move(result);
  }
  void fail(const std::string& command_line, common::ProcessStatus status) {
    common::ProcessResult result;
    result.status = status;
    result.exit_code = -9;
    answers_[command_line] = std::move(result);
  }
  common::ProcessResult run(const std::vector<std::string>& argv, const common::ProcessOptions& options) override {
    const std::lock_guard lock(mutex_);
    std::string line;
    for (const std::string& word : argv) line += (line.empty() ? "" : " ") + word;
    calls_.push_back(line);
    last_options_ = options;
    const auto found = answers_.find(line);
    if (found != answers_.end()) return found->second;
    common::ProcessResult missing;
    missing.status = common::ProcessStatus::kNotFound;
    return missing;
  }
  common::Expected<common::Subprocess> start(const std::vector<std::string>&, const common::ProcessOptions&) override {
    return common::Error{"not in these tests", common::ProcessStatus::kStartFailed};
  }
  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  void forget_calls() {
    const std::lock_guard lock(mutex_);
    calls_.clear();
  }
  common::ProcessOptions last_options() const {
    const std::lock_guard lock(mutex_);
    return last_options_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, common::ProcessResult> answers_;
  std::vector<std::string> calls_;
  common::ProcessOptions last_options_;
};

// The records of one log channel at `level` and above, while this lives.
class ChannelLogs {
 public:
  ChannelLogs(std::string_view name, common::LogLevel level)
      : channel_(common::Logger::get(name)), previous_(channel_.level()) {
    channel_.set_level(level);
  }
  ~ChannelLogs() { channel_.set_level(previous_); }
  ChannelLogs(const ChannelLogs&) = delete;
  ChannelLogs& operator=(const ChannelLogs&) = delete;
  const common::LogCapture& capture() const { return capture_; }

 private:
  common::Logger& channel_;
  common::LogLevel previous_;
  common::LogCapture capture_;
};

// The records of the monitors' log channel at `level` and above, while this lives.
class PlatformLogs : public ChannelLogs {
 public:
  explicit PlatformLogs(common::LogLevel level) : ChannelLogs("oxlan.sensor.platform", level) {}
};

// Everything a monitor is handed, made up.
struct World {
  ScriptedLauncher launcher;
  oxlan::testing::FakeLookup lookup;
  oxlan::testing::FakeContainerEngine containers;
  common::ManualClock clock;
  oxlan::testing::FakeEnvironment environment;

  // The search path holds exactly these programs, each as /fake/bin/<name>.
  void programs(const std::set<std::string>& names) {
    lookup = oxlan::testing::FakeLookup();
    for (const std::string& name : names) lookup.add(name);
  }

  common::Context context(std::filesystem::path proc_root = "/nonexistent-proc-root") {
    return common::Context{launcher,
                           lookup,
                           containers,
                           clock,
                           environment,
                           common::UserPaths(oxlan::testing::test_home()),
                           std::move(proc_root)};
  }
};

// The facility as scripted by a test; every question about an unknown id fails as "no such
// process", and the n-th description can be made to fail.
class FakeFacility : public proc_info::ProcessInfo {
 public:
  std::map<int, std::vector<proc_info::TcpConnection>> connections;
  std::map<int, std::vector<int>> below;
  std::map<int, proc_info::ProcessDescription> descriptions;
  std::map<int, double> cpu;
  std::map<int, std::uint64_t> rss;
  std::optional<int> refuse_description_of;  // access denied for this id
  int questions = 0;

  common::Expected<std::vector<proc_info::TcpConnection>> tcp_connections(int pid) override {
    return look_up(connections, pid);
  }
  common::Expected<std::vector<int>> descendants(int pid) override { return look_up(below, pid); }
  common::Expected<proc_info::ProcessDescription> describe(int pid) override {
    if (refuse_description_of == pid) {
      ++questions;
      return common::Error{"access denied", proc_info::ProcInfoError::kAccessDenied};
    }
    return look_up(descriptions, pid);
  }
  common::Expected<double> cpu_percent(int pid, double) override { return look_up(cpu, pid); }
  common::Expected<std::uint64_t> resident_bytes(int pid) override { return look_up(rss, pid); }

 private:
  template <class T>
  common::Expected<T> look_up(const std::map<int, T>& table, int pid) {
    ++questions;
    const auto found = table.find(pid);
    if (found == table.end()) return common::Error{"no such process", proc_info::ProcInfoError::kNoSuchProcess};
    return found->second;
  }
};

// A socket table of the test's making, or one the kernel refuses.
class FakeSocketSource : public proc_info::TcpSocketSource {
 public:
  std::vector<proc_info::DiagSocket> sockets;
  bool refused = false;
  int dumps = 0;
  common::Expected<std::vector<proc_info::DiagSocket>> tcp_sockets() override {
    ++dumps;
    if (refused) return common::Error{"refused", proc_info::ProcInfoError::kRefused};
    return sockets;
  }
};

// A monitor that answers what the test put in it; a query marked as failing throws, as a
// monitor with a broken source would.
class ScriptedMonitor : public PlatformMonitor {
 public:
  explicit ScriptedMonitor(const common::Context& context, common::ManualClock* clock = nullptr)
      : PlatformMonitor(context), clock_(clock) {}

  ResourceUsage usage;
  std::vector<NetworkConnection> connections;
  std::vector<FileActivity> open_files;
  IoStats io;
  std::vector<ChildProcess> children;
  bool connections_fail = false;
  bool open_files_fail = false;
  bool io_fail = false;
  bool children_fail = false;
  // Seconds the clock moves at each resource query (one per sample).
  double seconds_per_sample = 0.0;

  ResourceUsage get_resource_usage(int) override {
    {
      const std::lock_guard lock(mutex_);
      ++samples_;
    }
    sampled_.notify_all();
    if (clock_ != nullptr && seconds_per_sample > 0) clock_->advance(seconds_per_sample);
    return usage;
  }
  std::vector<NetworkConnection> get_network_connections(int) override {
    if (connections_fail) throw std::runtime_error("connection table unreadable");
    return connections;
  }
  std::vector<FileActivity> get_open_files(int) override {
    if (open_files_fail) throw std::runtime_error("descriptor table unreadable");
    return open_files;
  }
  IoStats get_io_stats(int) override {
    if (io_fail) throw std::runtime_error("io counters unreadable");
    return io;
  }
  std::vector<ChildProcess> get_child_processes(int) override {
    if (children_fail) throw std::runtime_error("process table unreadable");
    return children;
  }

  int samples() const {
    const std::lock_guard lock(mutex_);
    return samples_;
  }
  // Waits (without a time limit the test could trip over under load) for the n-th sample.
  void wait_for_samples(int count) {
    std::unique_lock lock(mutex_);
    sampled_.wait(lock, [&] { return samples_ >= count; });
  }

 private:
  common::ManualClock* clock_;
  mutable std::mutex mutex_;
  std::condition_variable sampled_;
  int samples_ = 0;
};

// Records what the sensor asked to kill or suspend and answers a chosen outcome.
class FakeTargetControl : public TargetControl {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;  // "kill 4242", "stop 4242"
    ControlOutcome outcome = ControlOutcome::kDone;
  };
  explicit FakeTargetControl(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ControlOutcome kill_tree(int pid) override { return note("kill " + std::to_string(pid)); }
  ControlOutcome stop_tree(int pid) override { return note("stop " + std::to_string(pid)); }

 private:
  ControlOutcome note(std::string call) {
    const std::lock_guard lock(log_->mutex);
    log_->calls.push_back(std::move(call));
    return log_->outcome;
  }
  std::shared_ptr<Log> log_;
};

// A quarantine holder that records each freeze.
class RecordingHolder : public QuarantineHolder {
 public:
  struct Freeze {
    std::string target_id;
    std::string reason;
    std::string trigger_rule;
    double trigger_confidence;
    int pid;
  };
  std::vector<Freeze> freezes;
  std::optional<std::string> failure;

  common::Expected<void> freeze(const std::string& target_id, const std::string& reason,
                                const std::string& trigger_rule, double trigger_confidence, int pid) override {
    freezes.push_back({target_id, reason, trigger_rule, trigger_confidence, pid});
    if (failure) return common::Error{*failure};
    return {};
  }
};

}  // namespace oxlan::sensor::testing
