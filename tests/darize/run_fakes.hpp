#pragma once
// Stand-ins for the monitored run's tests: an agent that lives on a manual clock, a process
// watch that answers prepared samples, stop and freeze primitives that only record, and a
// container engine whose answers the test prepares.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/expected.hpp"
#include "darize_run/agent_process.hpp"
#include "darize_run/live_monitor.hpp"
#include "darize_run/run_control.hpp"
#include "support/fake_world.hpp"

namespace oxlan::darize::testing {

// An agent that ends when the clock reaches `ends_at` with `exit_code`, or never.
class FakeAgent : public AgentProcess {
 public:
  FakeAgent(common::ManualClock& clock, std::vector<std::string> args) : clock_(clock), args_(std::move(args)) {}

  const std::vector<std::string>& args() const override { return args_; }
  int pid() const override { return 4242; }
  std::vector<int> process_roots() override { return roots.empty() ? std::vector<int>{pid()} : roots; }
  std::optional<int> poll() override {
    if (!returncode_ && ends_at && clock_.now() >= *ends_at) returncode_ = exit_code;
    return returncode_;
  }
  std::optional<int> wait_for(double seconds) override {
    clock_.advance(seconds);
    return poll();
  }
  std::optional<int> returncode() const override { return returncode_; }
  std::size_t kill() override {
    ++kills;
    if (!returncode_) returncode_ = -9;
    return 0;
  }
  std::optional<AgentOutput> collect(double) override { return output; }

  std::optional<double> ends_at;
  std::vector<int> roots;  // none: the agent alone
  int exit_code = 0;
  int kills = 0;
  AgentOutput output;

 private:
  common::ManualClock& clock_;
  std::vector<std::string> args_;
  std::optional<int> returncode_;
};

// Answers one prepared sample per observation; the last one repeats.
class FakeWatch : public ProcessWatch {
 public:
  WatchSample observe(int pid, const BeforeReading& before_reading, bool read_again) override {
    observed.push_back(pid);
    read_again_at.push_back(read_again);
    if (on_observe) on_observe(pid);
    if (before_reading) {
      if (std::optional<std::string> refused = before_reading(new_descriptors, read_again ? again : 0)) {
        WatchSample failed;
        failed.failure = std::move(refused);
        return failed;
      }
      if (while_reading) while_reading(pid);
    }
    if (const auto found = by_pid.find(pid); found != by_pid.end()) return found->second;
    if (samples.size() > 1) {
      WatchSample next = samples.front();
      samples.pop_front();
      return next;
    }
    return samples.empty() ? WatchSample{} : samples.front();
  }
  std::deque<WatchSample> samples;
  std::map<int, WatchSample> by_pid;  // answers for other roots than the agent
  std::vector<int> observed;
  std::function<void(int)> on_observe;     // what each look does besides answering (takes time, say)
  std::size_t new_descriptors = 0;         // what each look tells it is about to read, once listed
  std::size_t again = 0;                   // and what it reads again, when it does
  std::vector<bool> read_again_at;         // whether each look read again what it held
  std::function<void(int)> while_reading;  // what a look does once it may read them (takes time, say)
};

// Records what the loop asked; freezes report `frozen` processes (made-up numbers), resumes
// `resumed`, stops report `report`.
class FakeControl : public RunControl {
 public:
  FrozenList freeze(AgentProcess&, const std::string& container_name) override {
    calls.push_back("freeze " + container_name);
    if (on_freeze) on_freeze();
    FrozenList list;
    for (std::size_t i = 0; i < frozen; ++i) list.push_back({static_cast<pid_t>(100000 + i), 1});
    return list;
  }
  common::Expected<void> hold(AgentProcess&, const std::string& container_name, FrozenList&) override {
    calls.push_back("hold " + container_name);
    if (hold_failure) return common::Error{*hold_failure};
    return {};
  }
  // Asked again and again while a question waits: counted apart from `calls`.
  std::optional<std::string> hold_broken(AgentProcess&, const std::string&, const FrozenList&) override {
    ++hold_checks;
    if (on_hold_check) on_hold_check();
    return broken;
  }
  bool resume(AgentProcess&, const std::string& container_name, const FrozenList& list) override {
    calls.push_back("resume " + container_name + " " + std::to_string(list.size()));
    return resumed;
  }
  void kill_pids(const FrozenList& list) override { calls.push_back("kill_pids " + std::to_string(list.size())); }
  StopReport stop(AgentProcess& proc, const std::string& container_name) override {
    calls.push_back("stop " + container_name);
    proc.kill();
    return report;
  }
  std::size_t remove_shared_memory(const std::vector<int>& ids) override {
    removed_segments.insert(removed_segments.end(), ids.begin(), ids.end());
    return 0;
  }
  std::size_t frozen = 1;
  std::function<void()> on_freeze;          // what each freeze does besides freezing (takes time, say)
  std::optional<std::string> hold_failure;  // why the hold fails; none: it holds
  std::optional<std::string> broken;        // why the hold is found broken; none: it stands
  int hold_checks = 0;
  std::function<void()> on_hold_check;  // run at each of them
  bool resumed = true;
  StopReport report;
  std::vector<std::string> calls;
  std::vector<int> removed_segments;
};

// A container engine whose readiness and answers the test sets; calls are recorded without
// the leading "docker", answered by sub-command (exit 0 with no output when not prepared).
class FakeEngine : public common::ContainerEngine {
 public:
  using ContainerEngine::ready;
  common::EngineReadiness ready(std::chrono::milliseconds within) override {
    ready_within.push_back(within);
    if (engine_ready) return common::EngineReadiness::kReady;
    return not_answering ? common::EngineReadiness::kNotAnswering : common::EngineReadiness::kAbsent;
  }
  bool command_available() const override { return command_present; }
  common::ProcessResult run(const std::vector<std::string>& args, const common::ProcessOptions& options) override {
    calls.push_back(args);
    timeouts.push_back(options.timeout);
    if (on_call) on_call(args);
    const auto found = answers.find(args.empty() ? std::string() : args.front());
    if (found != answers.end() && !found->second.empty()) {
      common::ProcessResult result = found->second.front();
      if (found->second.size() > 1) found->second.pop_front();
      return result;
    }
    common::ProcessResult ok;
    ok.status = common::ProcessStatus::kExited;
    ok.exit_code = 0;
    return ok;
  }
  std::vector<std::string> command(const std::vector<std::string>& args) const override {
    std::vector<std::string> argv{"docker"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Queues an answer; the last one queued repeats.
  void answer(const std::string& subcommand, common::ProcessResult result) {
    answers[subcommand].push_back(std::move(result));
  }
  // Replaces every queued answer.
  void set_answer(const std::string& subcommand, common::ProcessResult result) {
    answers[subcommand] = {std::move(result)};
  }

  bool engine_ready = true;
  bool not_answering = false;  // when not ready: the engine gave no answer
  bool command_present = true;
  std::vector<std::chrono::milliseconds> ready_within;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::optional<std::chrono::milliseconds>> timeouts;
  std::function<void(const std::vector<std::string>&)> on_call;

 private:
  std::map<std::string, std::deque<common::ProcessResult>> answers;
};

using oxlan::testing::exited;

}  // namespace oxlan::darize::testing
