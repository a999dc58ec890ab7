/*
 * Decides whether a process or group may be signalled, and sends a signal only after that
 * decision. SignalRule gathers this program's ancestors and their groups when built; each check
 * then returns a reason to refuse, or nothing. The free signal functions build a new rule per
 * call, so one SignalRule suits many targets better.
 */
#include "proc_control/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace oxlan::proc_control {

namespace fs = std::filesystem;

SignalRule::SignalRule(const fs::path& proc_root) : proc_root_(proc_root), self_(::getpid()), own_group_(::getpgrp()) {
  ancestors_.insert(::getppid());
  ancestor_groups_.insert(own_group_);
  pid_t at = self_;
  std::unordered_set<pid_t> seen;
  // Climbs from this process to its parents. With self 500, parent 400 and grandparent 1, it
  // records ancestor 400 and the groups of 500 and 400. A repeated pid ends the climb, so
  // inconsistent readings cannot make it circle.
  for (std::size_t depth = 0; depth < proc_info::kMaxTreeProcesses && seen.insert(at).second; ++depth) {
    const auto entry = proc_info::read_proc_stat(proc_root_, at);
    if (!entry) break;
    ancestor_groups_.insert(entry->group);
    if (entry->parent <= 1) break;
    ancestors_.insert(entry->parent);
    at = entry->parent;
  }
}

std::optional<std::string> SignalRule::refuses_number(pid_t pid) const {
  if (pid <= 1) return "refusing to signal pid " + std::to_string(pid);
  if (pid == self_) return std::string("refusing to signal this program's own process");
  if (ancestors_.contains(pid)) return std::string("refusing to signal an ancestor of this program");
  return std::nullopt;
}

std::optional<std::string> SignalRule::refuses(const proc_info::ProcessEntry& entry) const {
  if (auto refused = refuses_number(entry.pid)) return refused;
  if (entry.group == own_group_) return std::string("refusing to signal a process of this program's own process group");
  return std::nullopt;
}

std::optional<std::string> SignalRule::refuses(pid_t pid) const {
  if (auto refused = refuses_number(pid)) return refused;
  // The group's leader is known by number alone, so it is refused even when its entry cannot be
  // read.
  if (pid == own_group_) return std::string("refusing to signal a process of this program's own process group");
  if (const auto entry = proc_info::read_proc_stat(proc_root_, pid)) return refuses(*entry);
  return std::nullopt;
}

std::optional<std::string> SignalRule::refuses_group(pid_t group) const {
  // A group bears its leader's pid, so this also refuses groups numbered after an ancestor, and 0,
  // 1 and negatives, which would change what the negated number means to kill().
  if (auto refused = refuses_number(group)) return refused;
  if (ancestor_groups_.contains(group)) {
    return std::string("refusing to signal the process group of this program or of an ancestor");
  }
  return std::nullopt;
}

std::optional<std::string> signal_refused(pid_t pid, const fs::path& proc_root) {
  return SignalRule(proc_root).refuses(pid);
}

std::optional<std::string> group_signal_refused(pid_t group, const fs::path& proc_root) {
  return SignalRule(proc_root).refuses_group(group);
}

bool send_signal(pid_t pid, int signal, const fs::path& proc_root) {
  if (signal_refused(pid, proc_root)) return false;
  return ::kill(pid, signal) == 0;
}

bool send_group_signal(pid_t process_group, int signal, const fs::path& proc_root) {
  if (group_signal_refused(process_group, proc_root)) return false;
  return ::kill(-process_group, signal) == 0;
}

bool process_alive(pid_t pid, const fs::path& proc_root) {
  if (pid <= 0) return false;
  // EPERM still proves that the process exists.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie still answers kill(); its state in the process table tells it apart.
  const auto entry = proc_info::read_proc_stat(proc_root, pid);
  // With no readable entry, the answer from kill() stands and the process counts as alive.
  return !entry || !entry->ended();
}

}  // namespace oxlan::proc_control
