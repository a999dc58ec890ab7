#pragma once
// Chains of processes in tests (the test agent's "chain:N", whose members are named
// "chain-member"): their heartbeat, and a reaper that keeps a chain a run failed to end from the
// machine. While a ChainReaper lives, this test process is a child subreaper that reaps at once
// every chain member that comes back to it and ends (the machine's init may reap slowly, and a
// chain that escapes fills the process table within seconds); when it goes, every chain member
// still below this process is stopped, killed and reaped.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "proc_info/process_table.hpp"
#include "support/test_support.hpp"

namespace oxlan::testing {

// The heartbeats the chains of the agent whose pids file is `pids_file` have counted so far.
inline std::uint64_t heartbeats(const std::filesystem::path& pids_file) {
  const std::string text = slurp(pids_file.string() + ".beat");
  return text.empty() ? 0 : std::stoull(text);
}

// Whether the chains count no heartbeat for `quiet` (a chain that runs counts hundreds a second,
// even on a loaded machine).
inline bool no_heartbeat_for(const std::filesystem::path& pids_file, std::chrono::milliseconds quiet) {
  const std::uint64_t before = heartbeats(pids_file);
  std::this_thread::sleep_for(quiet);
  return heartbeats(pids_file) == before;
}

// Whether the chains run on: they count a heartbeat within `quiet`, or a member of them below
// this process has not ended (one stopped, say) — what a run that says it left processes
// running has left.
bool chains_run_on(const std::filesystem::path& pids_file, std::chrono::milliseconds quiet);

class ChainReaper {
 public:
  ChainReaper() {
    int was = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &was, 0, 0, 0);
    was_subreaper_ = was != 0;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    reaper_ = std::jthread([](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        for (const pid_t member : members_below()) reap_if_ended(member);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~ChainReaper() {
    reaper_.request_stop();
    reaper_.join();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const std::vector<pid_t> members = members_below();
      if (members.empty() || std::chrono::steady_clock::now() >= give_up) break;
      // Stopped first, so that none ends and lets the next go meanwhile; then all killed.
      for (const pid_t member : members) ::kill(member, SIGSTOP);
      for (const pid_t member : members_below()) ::kill(member, SIGKILL);
      for (const pid_t member : members) reap_if_ended(member);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!was_subreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  }
  ChainReaper(const ChainReaper&) = delete;
  ChainReaper& operator=(const ChainReaper&) = delete;

  // Every chain member below this process, its own children first.
  static std::vector<pid_t> members_below() {
    std::vector<pid_t> found;
    std::vector<pid_t> pending =
        proc_info::listed_children(proc_info::kSystemProcRoot, ::getpid()).value_or(std::vector<pid_t>{});
    while (!pending.empty()) {
      const pid_t pid = pending.back();
      pending.pop_back();
      const std::optional<proc_info::ProcessEntry> entry = proc_info::read_proc_stat(proc_info::kSystemProcRoot, pid);
      if (!entry) continue;
      if (entry->name == "chain-member") found.push_back(pid);
      for (const pid_t child :
           proc_info::listed_children(proc_info::kSystemProcRoot, pid).value_or(std::vector<pid_t>{})) {
        pending.push_back(child);
      }
    }
    return found;
  }

 private:
  // Reaps `pid` when it is a child of ours that has ended; a chain member is nobody else's to wait for.
  static void reap_if_ended(pid_t pid) {
    const std::optional<proc_info::ProcessEntry> entry = proc_info::read_proc_stat(proc_info::kSystemProcRoot, pid);
    if (!entry || !entry->ended() || entry->parent != ::getpid()) return;
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  }

  bool was_subreaper_ = false;
  std::jthread reaper_;
};

inline bool chains_run_on(const std::filesystem::path& pids_file, std::chrono::milliseconds quiet) {
  for (const pid_t member : ChainReaper::members_below()) {
    const std::optional<proc_info::ProcessEntry> entry = proc_info::read_proc_stat(proc_info::kSystemProcRoot, member);
    if (entry && !entry->ended()) return true;
  }
  return !no_heartbeat_for(pids_file, quiet);
}

}  // namespace oxlan::testing
