#pragma once
// What the quarantine tests hand a manager: a made-up world (no container engine unless a test
// gives it one), a monitor that answers scripted observations, a scripted facility, a
// notification manager whose alerts are recorded, and the records of the "oxlan.quarantine"
// channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "notifications/bot_api.hpp"
#include "notifications/manager.hpp"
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

// A clock whose monotonic time moves a minute at each reading: the notification manager's
// window then lets every alert through, so an alert raised twice is seen twice.
class SteppingClock : public common::Clock {
 public:
  double now() const override { return 1700000000.0; }
  double monotonic() const override {
    const std::lock_guard lock(mutex_);
    return reading_ += 60.0;
  }
  void sleep(double) override {}

 private:
  mutable std::mutex mutex_;
  mutable double reading_ = 1000.0;
};

// The texts of the Telegram messages asked for; answers each call with a bare success, or with
// `failure` when set.
class MessageRecorder : public notifications::BotApi {
 public:
  common::Expected<std::optional<common::Json>> call(std::string_view, std::string_view method,
                                                     const common::Json& payload, std::chrono::seconds,
                                                     std::stop_token) override {
    const std::lock_guard lock(mutex_);
    if (method == "sendMessage") texts_.push_back(payload.value("text", ""));
    if (failing) return common::Error{"relay down", notifications::kBotApiNetworkError};
    return std::optional<common::Json>(common::Json{{"ok", true}, {"result", common::Json::object()}});
  }
  std::vector<std::string> texts() const {
    const std::lock_guard lock(mutex_);
    return texts_;
  }
  bool failing = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// One alert as the Telegram channel carried it.
struct SentAlert {
  std::string kind;  // "FROZEN" or "KILLED"
  std::string reason;
  std::string policy_name;
  std::string rule_matched;  // shown as the risk level when there is one
  std::string command;
};

// A notification manager whose alerts go to a recording Telegram channel.
class RecordedAlerts {
 public:
  RecordedAlerts()
      : manager({}, notifications::TelegramConfig{"123:token", "42"}, notifications::AlertDelivery{nullptr, api},
                clock) {}
  // What was sent so far, once every send has ended: freezes before kills (the sends run on
  // threads of their own, so their order among themselves is not kept).
  std::vector<SentAlert> sent() {
    EXPECT_TRUE(manager.wait_for_sends(std::chrono::seconds(20)));
    std::vector<SentAlert> out;
    for (const std::string& text : api->texts()) out.push_back(parse(text));
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.kind < b.kind; });
    return out;
  }

  SteppingClock clock;
  std::shared_ptr<MessageRecorder> api = std::make_shared<MessageRecorder>();
  notifications::NotificationManager manager;

 private:
  static std::string between(const std::string& text, std::string_view start, std::string_view end) {
    const std::size_t from = text.find(start);
    if (from == std::string::npos) return "";
    const std::size_t begin = from + start.size();
    return text.substr(begin, text.find(end, begin) - begin);
  }
  static SentAlert parse(const std::string& text) {
    SentAlert alert;
    alert.kind = text.find("BOT FROZEN") != std::string::npos   ? "FROZEN"
                 : text.find("BOT KILLED") != std::string::npos ? "KILLED"
                                                                : text;
    alert.reason = between(text, "<b>Your bot tried to:</b> ", "\n");
    alert.policy_name = between(text, "<b>Policy:</b> ", "\n");
    alert.rule_matched = between(text, "<b>Risk level:</b> ", "\n");
    alert.command = between(text, "<b>Command:</b> <code>", "</code>");
    return alert;
  }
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
      options.alerts = &alerts.manager;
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
  RecordedAlerts alerts;
  std::shared_ptr<ObservationMonitor> monitor = std::make_shared<ObservationMonitor>(world.context());
  std::shared_ptr<ScriptedFacility> facility = std::make_shared<ScriptedFacility>();
  common::Logger& logger = common::Logger::get("oxlan.quarantine");
  common::LogCapture capture;
  std::unique_ptr<QuarantineManager> made;
};

}  // namespace oxlan::quarantine::testing
