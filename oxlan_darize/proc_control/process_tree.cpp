#include "proc_control/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/owned_fd.hpp"
#include "proc_control/signals.hpp"
#include "proc_info/errors.hpp"

namespace oxlan::proc_control {

namespace {

namespace fs = std::filesystem;

// Freezing rounds before giving up on a tree that keeps growing (each round stops every new
// member, so a well-behaved tree settles in two or three).
constexpr int kFreezeRounds = 64;
// How long a freeze waits for its stops to take effect (a process in uninterruptible sleep
// takes the stop only when it wakes).
constexpr std::chrono::milliseconds kFreezeLimit{2000};
// How long a freeze of a run goes on stopping what keeps coming (members that keep sending each
// other SIGCONT and forking, say) before it answers what it stopped: the hold that follows takes
// the rest, or fails.
constexpr std::chrono::milliseconds kRunFreezeLimit{5000};
// How long a freeze of a run waits for its stops to take effect (a process in uninterruptible
// sleep takes the stop only when it wakes).
constexpr std::chrono::milliseconds kStopTakesEffect{2000};
// Why processes that keep coming back faster than they are met alive cannot be held.
constexpr std::string_view kKeepsComing = "its processes keep starting others and ending faster than they can be held";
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

// ---- A run's processes ----

Expected<std::vector<pid_t>> own_children(const fs::path& proc_root) {
  if (auto listed = proc_info::listed_children(proc_root, ::getpid())) return std::move(*listed);
  auto table = ProcessTable::scan(proc_root);
  if (!table) return table.take_error();
  return table->children(::getpid());
}

bool came_back(const std::vector<pid_t>& before, const fs::path& proc_root) {
  const Expected<std::vector<pid_t>> now = own_children(proc_root);
  if (!now) return true;
  const std::unordered_set<pid_t> known(before.begin(), before.end());
  return std::any_of(now->begin(), now->end(), [&](pid_t child) { return !known.contains(child); });
}

bool signal_same(const SignalRule& rule, const fs::path& proc_root, const ProcessEntry& entry, int signal) {
  return signal_entry(rule, proc_root, entry, signal);
}

Expected<bool> walk_run(const std::vector<FrozenProcess>& roots, const fs::path& proc_root,
                        const std::function<void(const ProcessEntry&)>& visit) {
  const common::OwnedFd dir(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Error{"cannot read " + proc_root.string() + ": " + std::strerror(errno)};
  std::unordered_map<pid_t, std::uint64_t> root_start;
  std::unordered_set<pid_t> seen;
  std::deque<pid_t> queue;
  for (const FrozenProcess& root : roots) {
    if (root.pid <= 0 || !seen.insert(root.pid).second) continue;
    root_start.emplace(root.pid, root.start_time);
    queue.push_back(root.pid);
  }
  // Only where the kernel keeps no lists of children: every process, read once for the walk.
  std::optional<ProcessTable> table;
  bool whole = true;
  while (!queue.empty()) {
    const pid_t pid = queue.front();
    queue.pop_front();
    const Expected<ProcessEntry> entry = proc_info::read_stat_at(dir.get(), pid);
    if (!entry) {
      if (entry.error_code() == proc_info::ProcInfoError::kOtherFailure) return Error{entry.error()};
      continue;  // gone meanwhile
    }
    if (const auto root = root_start.find(pid);
        root != root_start.end() && root->second != 0 && root->second != entry->start_time) {
      continue;  // the number of a root that ended, handed on
    }
    visit(*entry);
    // Ended, it has no children: they went to a reaper as it ended. (Its lists may be gone, and
    // should it not be listed, a scan of every process would stand in for nothing.)
    if (entry->ended()) continue;
    std::vector<pid_t> children;
    if (!table) {
      proc_info::ChildList listed = proc_info::children_listed_at(dir.get(), pid);
      if (listed.offered) {
        if (!listed.complete) whole = false;
        children = std::move(listed.pids);
      } else {
        auto scanned = ProcessTable::scan(proc_root);
        if (!scanned) return scanned.take_error();
        table = std::move(*scanned);
      }
    }
    if (table) children = table->children(pid);
    for (const pid_t child : children) {
      if (seen.insert(child).second) queue.push_back(child);
    }
  }
  return whole;
}

namespace {

using Identity = std::pair<pid_t, std::uint64_t>;

// Stops what the trees of `roots` hold beyond `leave`, pass after pass, into `stopped` (which
// holds what was stopped before): see freeze_run. With `settle`, the passes go on until every
// member stopped has taken its stop (a running one takes it as it next runs), for as long as a
// stop may take to take effect; without it, the first pass that stops anyone ends the call.
Expected<bool> stop_run_members(const SignalRule& rule, const RunRoots& roots, const fs::path& proc_root,
                                const std::set<Identity>& leave, std::vector<FrozenProcess>& stopped, bool settle) {
  std::set<Identity> known;
  for (const FrozenProcess& process : stopped) known.insert({process.pid, process.start_time});
  std::set<Identity> refused;
  const auto until = std::chrono::steady_clock::now() + kRunFreezeLimit;
  auto settle_until = std::chrono::steady_clock::now() + kStopTakesEffect;
  for (;;) {
    bool added = false;
    bool waiting = false;
    bool leaving = false;  // a member on its way out: what it started comes back to us as it ends
    const Expected<std::vector<pid_t>> before = own_children(proc_root);
    const Expected<bool> whole = walk_run(roots(), proc_root, [&](const ProcessEntry& entry) {
      const Identity identity{entry.pid, entry.start_time};
      if (leave.contains(identity) || refused.contains(identity) || entry.ended()) return;
      if (known.contains(identity)) {
        // Not stopped yet (a stop is taken as the process next runs, or wakes), or sent SIGCONT
        // by another member before that one was stopped: stopped again.
        if (entry.state != 'T' && entry.state != 't' && !dying(entry, proc_root)) {
          static_cast<void>(signal_entry(rule, proc_root, entry, SIGSTOP));
          waiting = true;
        }
        return;
      }
      if (dying(entry, proc_root)) {
        leaving = true;
        return;
      }
      if (!signal_entry(rule, proc_root, entry, SIGSTOP)) {
        refused.insert(identity);
        return;
      }
      known.insert(identity);
      stopped.push_back(FrozenProcess{entry.pid, entry.start_time});
      added = true;
    });
    if (!whole) return whole.take_error();
    // Without `settle`, what a pass stopped is answered at once, for the caller to hold for good
    // (no SIGCONT undoes a hold) before another member sends it SIGCONT; the caller comes back
    // for the rest until a pass finds nobody new.
    if (added && !settle) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    if (added) settle_until = now + kStopTakesEffect;
    // Settled once no process came back during the pass, and none is on its way out: one whose
    // parent ended while the pass read it comes back to us, and is read at the next.
    if (!added && *whole && before && !came_back(*before, proc_root)) {
      if (!leaving && (!settle || !waiting || now >= settle_until)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace

Expected<std::vector<FrozenProcess>> freeze_run(const FrozenProcess& first, const RunRoots& roots,
                                                const fs::path& proc_root, bool settle) {
  const SignalRule rule(proc_root);
  if (auto refused = rule.refuses(first.pid)) return Error{*refused};
  const std::optional<ProcessEntry> top = read_proc_stat(proc_root, first.pid);
  // The first before anything else: stopped, it starts nobody new while the rest is read. When it
  // cannot be stopped, nothing of the run is touched.
  if (!top || (first.start_time != 0 && top->start_time != first.start_time) || dying(*top, proc_root) ||
      !signal_entry(rule, proc_root, *top, SIGSTOP)) {
    return std::vector<FrozenProcess>{};
  }
  std::vector<FrozenProcess> frozen{{top->pid, top->start_time}};
  // A run that could not be read further is held as far as it was stopped.
  static_cast<void>(stop_run_members(rule, roots, proc_root, {}, frozen, settle));
  return frozen;
}

Expected<std::vector<FrozenProcess>> freeze_run_joiners(const RunRoots& roots, const std::vector<FrozenProcess>& frozen,
                                                        const fs::path& proc_root) {
  const SignalRule rule(proc_root);
  std::set<Identity> leave;
  for (const FrozenProcess& process : frozen) leave.insert({process.pid, process.start_time});
  std::vector<FrozenProcess> joined;
  Expected<bool> stopped = stop_run_members(rule, roots, proc_root, leave, joined, false);
  if (!stopped && joined.empty()) return stopped.take_error();
  // Passes that met nobody they could stop, while processes kept coming back, for as long as a
  // freeze may take: what keeps coming was never seen alive, and cannot be held.
  if (stopped && !*stopped && joined.empty()) return Error{std::string(kKeepsComing)};
  return joined;
}

Expected<std::vector<FrozenProcess>> run_beyond(const RunRoots& roots, const std::vector<FrozenProcess>& frozen,
                                                const fs::path& proc_root) {
  std::set<Identity> held;
  for (const FrozenProcess& process : frozen) held.insert({process.pid, process.start_time});
  std::vector<FrozenProcess> found;
  const Expected<bool> walked = walk_run(roots(), proc_root, [&](const ProcessEntry& entry) {
    if (!held.contains({entry.pid, entry.start_time}) && !dying(entry, proc_root)) {
      found.push_back(FrozenProcess{entry.pid, entry.start_time});
    }
  });
  if (!walked) return walked.take_error();
  return found;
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
