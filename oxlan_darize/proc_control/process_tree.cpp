#include "proc_control/process_tree.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "proc_control/signals.hpp"

namespace oxlan::proc_control {

namespace {

namespace fs = std::filesystem;

// Freezing rounds before giving up on a tree that keeps growing (each round stops every new
// member, so a well-behaved tree settles in two or three).
constexpr int kFreezeRounds = 64;
// How long a freeze waits for its stops to take effect (a process in uninterruptible sleep
// takes the stop only when it wakes).
constexpr std::chrono::milliseconds kFreezeLimit{2000};
using common::Error;
using common::Expected;
using proc_info::dying;
using proc_info::kMaxTreeProcesses;
using proc_info::ProcessEntry;
using proc_info::ProcessTable;
using proc_info::read_proc_stat;

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool pidfd_signal(int pidfd, int signal, unsigned flags = 0) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, flags) == 0;
}

// Signals `pid` only if it is still the process that started at `start_time` and the rule
// allows it; with `living`, only while it has not ended either (a zombie takes a signal but no
// longer runs).
bool signal_process(const SignalRule& rule, const fs::path& proc_root, pid_t pid, std::uint64_t start_time, int signal,
                    bool living = false) {
  if (pid <= 1) return false;
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0 && errno != ENOSYS) return false;  // gone
  const auto now = read_proc_stat(proc_root, pid);
  bool sent = false;
  if (now && now->start_time == start_time && !(living && now->ended()) && !rule.refuses(*now)) {
    sent = pidfd >= 0 ? pidfd_signal(pidfd, signal) : ::kill(pid, signal) == 0;
  }
  if (pidfd >= 0) ::close(pidfd);
  return sent;
}

// Signals `entry.pid` only if it is still the process the scan saw (same start time).
bool signal_entry(const SignalRule& rule, const fs::path& proc_root, const ProcessEntry& entry, int signal) {
  return signal_process(rule, proc_root, entry.pid, entry.start_time, signal);
}

// Signals each member of `frozen` that is still the process the freeze stopped; answers how
// many were signalled.
std::size_t signal_frozen(const std::vector<FrozenProcess>& frozen, const fs::path& proc_root, int signal) {
  if (frozen.empty()) return 0;
  const SignalRule rule(proc_root);
  std::size_t signalled = 0;
  for (const FrozenProcess& member : frozen) {
    if (signal_process(rule, proc_root, member.pid, member.start_time, signal, true)) ++signalled;
  }
  return signalled;
}

// Signals the process group led by `leader`, while the leader (alive or not yet reaped) still
// holds the number, so the group cannot be someone else's.
void signal_group_of(const SignalRule& rule, const fs::path& proc_root, const ProcessEntry& leader, int signal) {
  if (leader.group != leader.pid || rule.refuses_group(leader.pid)) return;
  const int pidfd = pidfd_open(leader.pid);
  if (pidfd < 0 && errno != ENOSYS) return;
  const auto now = read_proc_stat(proc_root, leader.pid);
  if (now && now->start_time == leader.start_time && now->group == leader.pid) {
#ifndef PIDFD_SIGNAL_PROCESS_GROUP
    constexpr unsigned PIDFD_SIGNAL_PROCESS_GROUP = 1u << 2;
#endif
    // Older kernels refuse the group flag: then kill() on the group, checked just above.
    if (pidfd < 0 || !pidfd_signal(pidfd, signal, PIDFD_SIGNAL_PROCESS_GROUP)) ::kill(-leader.pid, signal);
  }
  if (pidfd >= 0) ::close(pidfd);
}

// The root, its descendants, and the rest of the process group the root leads (members whose
// parent ended and who now hang below a reaper elsewhere).
std::vector<pid_t> tree_of(const ProcessTable& table, pid_t root) {
  std::vector<pid_t> members{root};
  const std::vector<pid_t> below = table.descendants(root);
  members.insert(members.end(), below.begin(), below.end());
  const ProcessEntry* leader = table.find(root);
  if (leader != nullptr && leader->group == root) {
    const std::unordered_set<pid_t> known(members.begin(), members.end());
    for (const auto& [pid, entry] : table.entries()) {
      if (entry.group == root && !known.contains(pid) && members.size() < kMaxTreeProcesses + 1) members.push_back(pid);
    }
  }
  return members;
}

using Scanner = std::function<Expected<ProcessTable>()>;
using Picker = std::function<std::vector<pid_t>(const ProcessTable&)>;

// The tree of `root` only while the number still belongs to `root` (its start time, 0: any):
// once it has been reaped and handed to a stranger, nothing below that number is the tree any
// more.
std::vector<pid_t> tree_of_root(const ProcessTable& table, pid_t root, std::uint64_t start_time) {
  const ProcessEntry* now = table.find(root);
  if (now != nullptr && start_time != 0 && now->start_time != start_time) return {};
  return tree_of(table, root);
}

std::vector<pid_t> tree_of_root(const ProcessTable& table, const ProcessEntry& root) {
  return tree_of_root(table, root.pid, root.start_time);
}

// The members of every tree of `roots`, each once, in the order of the roots.
std::vector<pid_t> trees_of_roots(const ProcessTable& table, const std::vector<FrozenProcess>& roots) {
  std::vector<pid_t> members;
  std::unordered_set<pid_t> taken;
  for (const FrozenProcess& root : roots) {
    for (const pid_t pid : tree_of_root(table, root.pid, root.start_time)) {
      if (taken.insert(pid).second) members.push_back(pid);
    }
  }
  return members;
}

std::vector<FrozenProcess> frozen_list(const std::vector<ProcessEntry>& stopped) {
  std::vector<FrozenProcess> frozen;
  frozen.reserve(stopped.size());
  for (const ProcessEntry& entry : stopped) frozen.push_back(FrozenProcess{entry.pid, entry.start_time});
  return frozen;
}

// Stops what `members` picks, scan after scan, until one scan shows every member stopped and
// nobody new. A member seen running again (another member sent it SIGCONT before being stopped
// itself) is stopped again; a member we may not signal is left out rather than waited for.
// `stopped` holds what the caller has stopped already. Answers every stopped process in the
// order of its first stop, no pid twice (a number that a stopped member left to a new member
// keeps its place).
Expected<std::vector<ProcessEntry>> freeze_members(const SignalRule& rule, const fs::path& proc_root,
                                                   const Scanner& scan, const Picker& members,
                                                   std::vector<ProcessEntry> stopped = {}) {
  std::unordered_map<pid_t, std::size_t> place;
  for (std::size_t at = 0; at < stopped.size(); ++at) place.emplace(stopped[at].pid, at);
  std::set<std::pair<pid_t, std::uint64_t>> refused;
  const auto until = std::chrono::steady_clock::now() + kFreezeLimit;
  for (int round = 0; round < kFreezeRounds && std::chrono::steady_clock::now() < until;) {
    auto table = scan();
    if (!table) {
      if (round == 0 && stopped.empty()) return table.take_error();
      break;
    }
    bool added = false;
    bool waiting = false;
    for (const pid_t pid : members(*table)) {
      const ProcessEntry* entry = table->find(pid);
      if (entry == nullptr || refused.contains({pid, entry->start_time}) || dying(*entry, proc_root)) continue;
      const auto known = place.find(pid);
      const bool same = known != place.end() && stopped[known->second].start_time == entry->start_time;
      if (same && (entry->state == 'T' || entry->state == 't')) continue;
      if (!signal_entry(rule, proc_root, *entry, SIGSTOP)) {
        refused.insert({pid, entry->start_time});
        continue;
      }
      // A stop is delivered when the process next runs: until then it shows its old state.
      if (same) {
        waiting = true;
        continue;
      }
      if (known != place.end()) {
        stopped[known->second] = *entry;
      } else {
        place.emplace(pid, stopped.size());
        stopped.push_back(*entry);
      }
      added = true;
    }
    if (added) {
      ++round;
    } else if (waiting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      break;
    }
  }
  return stopped;
}

}  // namespace

Expected<std::vector<FrozenProcess>> freeze_tree(pid_t root, const fs::path& proc_root, std::uint64_t start_time) {
  return freeze_trees({FrozenProcess{root, start_time}}, proc_root);
}

Expected<std::vector<FrozenProcess>> freeze_trees(const std::vector<FrozenProcess>& roots, const fs::path& proc_root) {
  if (roots.empty()) return std::vector<FrozenProcess>{};
  const SignalRule rule(proc_root);
  const auto [root, start_time] = roots.front();
  if (auto refused = rule.refuses(root)) return Error{*refused};
  auto table = ProcessTable::scan(proc_root);
  if (!table) return table.take_error();
  // The root before anything else: stopped, it can start nobody new while its tree is walked.
  // When it cannot be stopped, nothing of its tree is touched.
  const ProcessEntry* top = table->find(root);
  if (top == nullptr || (start_time != 0 && top->start_time != start_time) || dying(*top, proc_root) ||
      !signal_entry(rule, proc_root, *top, SIGSTOP)) {
    return std::vector<FrozenProcess>{};
  }
  std::vector<FrozenProcess> trees = roots;
  trees.front().start_time = top->start_time;
  auto stopped = freeze_members(
      rule, proc_root, [&] { return ProcessTable::scan(proc_root); },
      [&trees](const ProcessTable& t) { return trees_of_roots(t, trees); }, {*top});
  if (!stopped) return std::vector<FrozenProcess>{};  // unreachable with a root already stopped; kept for safety
  return frozen_list(*stopped);
}

namespace {

// A scan of the trees of `roots` below every root and every member of `frozen`, or of the whole
// table where the kernel lists no children.
Expected<ProcessTable> scan_held(const std::vector<FrozenProcess>& roots, const std::vector<FrozenProcess>& frozen,
                                 const fs::path& proc_root) {
  std::vector<pid_t> below;
  for (const FrozenProcess& process : roots) below.push_back(process.pid);
  for (const FrozenProcess& process : frozen) below.push_back(process.pid);
  if (auto table = ProcessTable::scan_below(below, proc_root)) return table;
  return ProcessTable::scan(proc_root);
}

// The members of the trees of `roots` in `table` that `frozen` does not hold.
std::vector<pid_t> beyond(const ProcessTable& table, const std::vector<FrozenProcess>& roots,
                          const std::vector<FrozenProcess>& frozen) {
  std::set<std::pair<pid_t, std::uint64_t>> held;
  for (const FrozenProcess& process : frozen) held.insert({process.pid, process.start_time});
  std::vector<pid_t> found;
  for (const pid_t pid : trees_of_roots(table, roots)) {
    const ProcessEntry* entry = table.find(pid);
    if (entry != nullptr && !held.contains({pid, entry->start_time})) found.push_back(pid);
  }
  return found;
}

}  // namespace

Expected<std::vector<FrozenProcess>> members_beyond(const std::vector<FrozenProcess>& roots,
                                                    const std::vector<FrozenProcess>& frozen,
                                                    const fs::path& proc_root) {
  auto table = scan_held(roots, frozen, proc_root);
  if (!table) return table.take_error();
  std::vector<FrozenProcess> found;
  for (const pid_t pid : beyond(*table, roots, frozen)) {
    const ProcessEntry& entry = *table->find(pid);
    if (!dying(entry, proc_root)) found.push_back(FrozenProcess{pid, entry.start_time});
  }
  return found;
}

Expected<std::vector<FrozenProcess>> freeze_joiners(const std::vector<FrozenProcess>& roots,
                                                    const std::vector<FrozenProcess>& frozen,
                                                    const fs::path& proc_root) {
  const SignalRule rule(proc_root);
  auto stopped = freeze_members(
      rule, proc_root, [&] { return scan_held(roots, frozen, proc_root); },
      [&](const ProcessTable& t) { return beyond(t, roots, frozen); });
  if (!stopped) return stopped.take_error();
  return frozen_list(*stopped);
}

bool resume_frozen(const std::vector<FrozenProcess>& frozen, const fs::path& proc_root) {
  return signal_frozen(frozen, proc_root, SIGCONT) == frozen.size();
}

std::size_t kill_frozen(const std::vector<FrozenProcess>& frozen, const fs::path& proc_root) {
  return signal_frozen(frozen, proc_root, SIGKILL);
}

Expected<std::vector<ProcessEntry>> freeze_and_kill(const fs::path& proc_root, const Picker& members) {
  return freeze_and_kill(
      proc_root, [&] { return ProcessTable::scan(proc_root); }, members);
}

Expected<std::vector<ProcessEntry>> freeze_and_kill(const fs::path& proc_root, const Scanner& scan,
                                                    const Picker& members) {
  const SignalRule rule(proc_root);
  auto frozen = freeze_members(rule, proc_root, scan, members);
  if (!frozen) return frozen.take_error();
  std::vector<ProcessEntry> killed;
  for (const ProcessEntry& entry : *frozen) {
    if (signal_entry(rule, proc_root, entry, SIGKILL)) killed.push_back(entry);
  }
  return killed;
}

Expected<std::size_t> kill_tree(pid_t root, const fs::path& proc_root) {
  const SignalRule rule(proc_root);
  if (auto refused = rule.refuses(root)) return Error{*refused};
  if (auto table = ProcessTable::scan(proc_root); !table) return table.take_error();
  const std::optional<ProcessEntry> leader = read_proc_stat(proc_root, root);
  if (!leader) return std::size_t{0};
  auto killed = freeze_and_kill(proc_root, [&leader](const ProcessTable& t) { return tree_of_root(t, *leader); });
  if (!killed) return killed.take_error();
  // Members that left the tree's parent links but stayed in its group (their parent ended).
  if (leader) signal_group_of(rule, proc_root, *leader, SIGKILL);
  return killed->size();
}

}  // namespace oxlan::proc_control
