#pragma once
// A run of a built program that a test signals while it works: started, its output collected as
// it comes, waited on for a text, then signalled and finished; and the processes a run may have
// left, found by a mark in their command lines (never by a number, which another program may
// have taken meanwhile).

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/process_table.hpp"
#include "support/test_support.hpp"

namespace oxlan::testing {

class SignalledRun {
 public:
  struct Ended {
    int exit_code = -1;
    std::string out;  // standard output and error, in the order written
  };

  SignalledRun(const std::vector<std::string>& argv, common::ProcessOptions options) {
    options.merge_stderr = true;
    options.on_output = [this](std::string_view chunk) { shown_.append(chunk); };
    auto started = proc_control::start_process(argv, options, proc_info::kSystemProcRoot);
    if (started) child_.emplace(std::move(*started));
  }
  bool started() const { return child_.has_value(); }
  pid_t pid() const { return child_->pid(); }
  // Waits until the output holds `text` (`times` times); false when the run ended first (or at a
  // generous bound, which only bounds a failure).
  bool wait_for_text(std::string_view text, std::size_t times = 1) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count(text) < times) {
      if (std::chrono::steady_clock::now() > until || child_->wait_for(std::chrono::milliseconds(10))) {
        return count(text) >= times;
      }
    }
    return true;
  }
  // What the run has written so far (as collected by the last wait).
  const std::string& output() const { return shown_; }
  // The same, with what it has written since the last wait.
  const std::string& output_now() {
    static_cast<void>(child_->poll());
    return shown_;
  }
  // Whether the run ends within `limit` (its output is collected meanwhile).
  bool ends_within(std::chrono::milliseconds limit) { return child_->wait_for(limit).has_value(); }
  Ended finish() {
    const common::ProcessResult result = child_->finish();
    return {result.exit_code, shown_};
  }

 private:
  std::size_t count(std::string_view text) const {
    std::size_t found = 0;
    for (std::size_t at = shown_.find(text); at != std::string::npos; at = shown_.find(text, at + text.size())) {
      ++found;
    }
    return found;
  }

  std::string shown_;
  std::optional<common::Subprocess> child_;
};

// Whether this test process ignores `signal` (a program it starts then ignores it too).
inline bool signal_ignored_here(int signal) {
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler == SIG_IGN;
}

// The processes still running (not zombies) whose command line holds `mark`.
inline std::vector<pid_t> live_processes_naming(const std::string& mark) {
  std::vector<pid_t> found;
  const auto table = proc_info::ProcessTable::scan(proc_info::kSystemProcRoot);
  if (!table) return found;
  for (const auto& [pid, entry] : table->entries()) {
    if (!entry.ended() && slurp("/proc/" + std::to_string(pid) + "/cmdline").find(mark) != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

}  // namespace oxlan::testing
