/*
 * Collects the exit states of children that runs leave to this program, so that they stop holding
 * process numbers. One path takes a single run's root entries and passes each ended one, save the
 * run's child, to a wait by number. The other works across all registered runs: it is throttled by
 * a shared atomic time, then holds the registry's mutex while it filters this program's children.
 */
#include "proc_control/reaping.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/expected.hpp"
#include "proc_control/process_tree.hpp"
#include "proc_control/run_registry.hpp"
#include "proc_info/process_table.hpp"

namespace oxlan::proc_control {

namespace fs = std::filesystem;
using common::Expected;
using proc_info::ProcessEntry;
using proc_info::read_proc_stat;
using SteadyClock = std::chrono::steady_clock;

void reap_if_ended(pid_t pid) {
  // WNOHANG makes this return 0 at once for a child still running; a signal's interruption is
  // retried, while any other error, such as no such child, ends the loop.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
  }
}

void reap_ended_members(const RunMembers& members, pid_t child) {
  const std::optional<std::vector<ProcessEntry>> roots = members.root_entries();
  if (!roots) return;
  for (const ProcessEntry& root : *roots) {
    if (root.pid != child && root.ended()) reap_if_ended(root.pid);
  }
}

void reap_ended_orphans(const fs::path& proc_root) {
  static std::atomic<SteadyClock::rep> last{0};
  const SteadyClock::rep now = SteadyClock::now().time_since_epoch().count();
  SteadyClock::rep then = last.load();
  const auto period = std::chrono::duration_cast<SteadyClock::duration>(kOrphanReapPeriod).count();
  // Of several threads arriving together, the exchange lets one through per period. With a last
  // pass at 1000 ms, a call at 1030 returns and one at 1050 may go on.
  if (now - then < period || !last.compare_exchange_strong(then, now)) return;
  auto& registry = RunRegistry::instance();
  const std::lock_guard lock(registry.mutex());
  if (registry.records().empty()) return;
  std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
  std::unordered_set<pid_t> started;
  for (const RunRecord& run : registry.records()) {
    earliest = std::min(earliest, run.start_ticks);
    // A child already reaped has given up its number, which an orphan may now hold, so it is not
    // shielded.
    if (!run.child_reaped) started.insert(run.child);
  }
  const Expected<std::vector<pid_t>> children = own_children(proc_root);
  if (!children) return;
  const pid_t our_group = ::getpgrp();
  for (const pid_t child : *children) {
    if (started.contains(child)) continue;
    const std::optional<ProcessEntry> entry = read_proc_stat(proc_root, child);
    // With runs started at ticks 500 and 800, a child started at 450 predates both and is left
    // alone. An ended child keeps its number until reaped, so these checks still hold at the wait
    // below.
    if (!entry || !entry->ended() || entry->group == our_group || entry->start_time < earliest) continue;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace oxlan::proc_control
