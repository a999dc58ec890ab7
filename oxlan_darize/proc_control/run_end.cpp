#include "proc_control/run_end.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/owned_fd.hpp"
#include "proc_control/process_tree.hpp"
#include "proc_control/reaping.hpp"
#include "proc_control/run_registry.hpp"
#include "proc_control/signals.hpp"
#include "proc_info/errors.hpp"
#include "proc_info/process_table.hpp"
#include "proc_info/text_fields.hpp"

namespace oxlan::proc_control {

namespace {

namespace fs = std::filesystem;
using common::Expected;
using proc_info::dying;
using proc_info::ProcessEntry;
using proc_info::read_proc_stat;
using SteadyClock = std::chrono::steady_clock;

// The most bytes read of a run's cgroup's list of processes.
constexpr std::size_t kCgroupListingCap = 4u << 20;

// One reading of the run's cgroup's list: how many of its processes live now (not ended, nor on
// their way out), the run's `child` left out, and whether it named any other process at all.
struct CgroupCount {
  std::size_t living = 0;
  bool listed_others = false;
};

CgroupCount count_in_cgroup(int procs, pid_t child, const fs::path& proc_root) {
  std::string listed;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::pread(procs, buffer, sizeof buffer, static_cast<off_t>(listed.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || listed.size() >= kCgroupListingCap) break;
    listed.append(buffer, static_cast<std::size_t>(got));
  }
  CgroupCount count;
  std::size_t at = 0;
  while (at < listed.size()) {
    std::size_t end = listed.find('\n', at);
    if (end == std::string::npos) end = listed.size();
    const auto number = proc_info::parse_int(std::string_view(listed).substr(at, end - at));
    at = end + 1;
    if (!number || *number <= 1 || *number == child) continue;
    count.listed_others = true;
    const std::optional<ProcessEntry> entry = read_proc_stat(proc_root, static_cast<pid_t>(*number));
    if (entry && !entry->ended() && !dying(*entry, proc_root)) ++count.living;
  }
  return count;
}

// How many reads of the listing a count may take. A process that forks and ends at once may be
// listed, then gone when it is looked at, while the child it made came after the listing: the
// count then reads none living in a cgroup that still holds one, and is read again.
constexpr int kCgroupCountReads = 8;

// How many processes of the run's cgroup live now (not ended, nor on their way out), the run's
// `child` left out: what the run leaves running, counted as the kernel is about to kill them all
// at once (once killed, they are on their way out, and the passes that meet them then count them
// no more).
std::size_t living_in_cgroup(int procs, pid_t child, const fs::path& proc_root) {
  CgroupCount count;
  for (int read = 0; read < kCgroupCountReads; ++read) {
    count = count_in_cgroup(procs, child, proc_root);
    if (count.living > 0 || !count.listed_others) break;
  }
  return count.living;
}

}  // namespace

RunEnd end_run(const RunRegistry& registry, const RunRecord& run, const fs::path& proc_root, RunCgroup cgroup) {
  RunEnd end;
  // The kernel kills the whole cgroup, and no fork in it outruns that.
  if (cgroup.kill >= 0) {
    if (cgroup.procs >= 0) end.killed += living_in_cgroup(cgroup.procs, run.child, proc_root);
    while (::pwrite(cgroup.kill, "1", 1, 0) < 0 && errno == EINTR) {
    }
  }
  const RunMembers members(registry, run, proc_root);
  const SignalRule rule(proc_root);
  const common::OwnedFd dir(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    end.blind = true;
    return end;
  }
  // The run's children of ours met so far, by number (each keeps it until it is reaped), with its
  // start time and whether it was killed; the run's child, which its own wait reaps, is
  // signalled by start time. One reaped elsewhere (a reaper of the host program's own) is
  // forgotten, and one whose kill is not taken yet is read again, so that a number handed on
  // is never taken for the process that had it.
  struct Met {
    std::uint64_t start_time = 0;
    bool killed = false;
  };
  std::unordered_map<pid_t, Met> met;
  bool child_killed = false;
  bool child_seen_ended = false;
  std::set<std::pair<pid_t, std::uint64_t>> refused;
  // A process of the run met below another, or after the passes: killed unless it ended, is on
  // its way out, or refuses our signal (then remembered, and not tried again). True when killed.
  const auto kill_found = [&](const ProcessEntry& entry) {
    if (entry.ended() || refused.contains({entry.pid, entry.start_time}) || dying(entry, proc_root)) return false;
    if (signal_same(rule, proc_root, entry, SIGKILL)) {
      ++end.killed;
      return true;
    }
    refused.insert({entry.pid, entry.start_time});
    return false;
  };
  bool settled = false;
  const auto give_up = SteadyClock::now() + kEndLimit;
  while (!settled) {
    const Expected<std::vector<pid_t>> children = own_children(proc_root);
    if (!children) {
      end.blind = true;
      return end;
    }
    bool acted = false;                       // a process killed, reaped or met anew
    bool waiting = false;                     // a killed one not ended yet
    std::vector<FrozenProcess> beyond_reach;  // alive, refused our signal: what is below is read
    for (const pid_t pid : *children) {
      auto known = met.find(pid);
      if (known == met.end()) {
        const Expected<ProcessEntry> entry = proc_info::read_stat_at(dir.get(), pid);
        if (!entry) {
          if (entry.error_code() == proc_info::ProcInfoError::kOtherFailure) {
            end.blind = true;
            return end;
          }
          continue;  // reaped meanwhile (the run's child, by its own wait)
        }
        if (!members.belongs(*entry)) continue;
        if (pid == run.child) {
          // Once: it is killed through its start time, and its own wait reaps it. One whose main
          // thread ended shows as ended while its other threads run: it is killed all the same.
          child_killed = signal_same(rule, proc_root, *entry, SIGKILL);
          if (!child_killed && !entry->ended()) {
            beyond_reach.push_back(FrozenProcess{pid, entry->start_time});
          }
          met.emplace(pid, Met{entry->start_time, true});
          acted = true;
          continue;
        }
        if (refused.contains({pid, entry->start_time})) {
          if (!entry->ended()) beyond_reach.push_back(FrozenProcess{pid, entry->start_time});
          continue;
        }
        if (!entry->ended() && rule.refuses(*entry)) {
          refused.insert({pid, entry->start_time});
          beyond_reach.push_back(FrozenProcess{pid, entry->start_time});
          acted = true;
          continue;
        }
        // One already on its way out (killed with the child's group, say) is waited for, not
        // counted.
        known = met.emplace(pid, Met{entry->start_time, !entry->ended() && dying(*entry, proc_root)}).first;
        acted = true;
      }
      if (pid == run.child) {
        // Killed, it is waited for: what it started comes back to us as it ends (its own wait
        // reaps it; it is only looked at here).
        siginfo_t info{};
        int looked;
        while ((looked = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
               errno == EINTR) {
        }
        if (looked == 0 && info.si_pid == 0) {
          if (child_killed) waiting = true;
        } else if (!child_seen_ended) {
          // It ended after this pass read the list of our children: what it had started came
          // back to us before its end showed, and only a pass that reads the list again meets it.
          child_seen_ended = true;
          acted = true;
        }
        continue;
      }
      // Ours until we reap it: its number cannot name anyone else.
      siginfo_t info{};
      int waited;
      while ((waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG)) < 0 && errno == EINTR) {
      }
      if (waited == 0 && info.si_pid == pid) {
        met.erase(known);
        acted = true;
        continue;
      }
      if (waited < 0) {  // no child of ours any more: reaped elsewhere
        met.erase(known);
        acted = true;
        continue;
      }
      if (!known->second.killed) {
        if (::kill(pid, SIGKILL) == 0) {
          ++end.killed;
          known->second.killed = true;
          acted = true;
        }
        continue;
      }
      // Killed and not ended yet: still the process that was killed?
      const Expected<ProcessEntry> now = proc_info::read_stat_at(dir.get(), pid);
      if (!now || now->start_time != known->second.start_time) {
        met.erase(known);
        acted = true;
        continue;
      }
      waiting = true;
    }
    // What a process we may not signal holds below it is killed as far as the rule lets us.
    if (!beyond_reach.empty()) {
      const Expected<bool> walked = walk_run(beyond_reach, proc_root, [&](const ProcessEntry& entry) {
        if (kill_found(entry)) acted = true;
      });
      if (!walked) {
        end.blind = true;
        return end;
      }
    }
    settled = !acted && !waiting;
    if (settled || SteadyClock::now() >= give_up) break;
    if (!acted) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // What was killed ends as it can; what ends comes back to us and is reaped. What still lives
  // at the end (refused our signals, or held in the kernel past the wait) may still run; one not
  // killed yet is killed as it is found.
  const auto until = SteadyClock::now() + kLeftoverReapLimit;
  for (;;) {
    reap_ended_members(members, run.child);
    std::size_t living = 0;
    const std::optional<std::vector<FrozenProcess>> roots = members.roots();
    if (!roots) {
      end.blind = true;
      return end;
    }
    const Expected<bool> whole = walk_run(*roots, proc_root, [&](const ProcessEntry& entry) {
      if (entry.ended()) return;
      ++living;
      // One the passes never met (it came back to us as they settled) goes the same way.
      kill_found(entry);
    });
    if (!whole) {
      end.blind = true;
      return end;
    }
    if (living == 0 || SteadyClock::now() >= until) {
      // What ended since the reaping above (after it, before this pass) is reaped too.
      reap_ended_members(members, run.child);
      end.left = settled ? living : std::max<std::size_t>(living, 1);
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace oxlan::proc_control
