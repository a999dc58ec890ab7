#pragma once
// The one rule for which processes this program may signal, and the signal helpers that keep
// it. Never signalled: pid 0 and 1 (and negative numbers, which kill() reads as groups), this
// program itself, a process of its own process group (the host program's other children, the
// shell's job we belong to), and its ancestors (the shell or service that runs it). A group is
// never signalled when it is ours, or one that we or an ancestor of ours belong to or lead.
// Ancestors and groups are read through the /proc root the caller hands in; our parent is
// refused even when that root does not show it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

#include "proc_info/process_table.hpp"

namespace oxlan::proc_control {

// The rule as of one moment: our ancestors are read once, so one control operation over many
// processes asks it cheaply.
class SignalRule {
 public:
  explicit SignalRule(const std::filesystem::path& proc_root);
  // Why `pid` may not be signalled ("refusing ..."); std::nullopt when it may. Its group is
  // read from the root; a process the root does not show is judged by its number alone.
  std::optional<std::string> refuses(pid_t pid) const;
  // The same for a process as a scan saw it.
  std::optional<std::string> refuses(const proc_info::ProcessEntry& entry) const;
  // The same for kill(-group).
  std::optional<std::string> refuses_group(pid_t group) const;

 private:
  std::optional<std::string> refuses_number(pid_t pid) const;

  std::filesystem::path proc_root_;
  pid_t self_;
  pid_t own_group_;
  std::unordered_set<pid_t> ancestors_;
  std::unordered_set<pid_t> ancestor_groups_;  // the groups of us and our ancestors
};

// The rule for one signal: why `pid` (or the group `group`) may not be signalled.
std::optional<std::string> signal_refused(pid_t pid, const std::filesystem::path& proc_root);
std::optional<std::string> group_signal_refused(pid_t group, const std::filesystem::path& proc_root);

// Signals one process / one process group unless the rule refuses it (answer false).
bool send_signal(pid_t pid, int signal, const std::filesystem::path& proc_root);
bool send_group_signal(pid_t process_group, int signal, const std::filesystem::path& proc_root);
// True while the process runs (a zombie, as <proc_root>/<pid>/stat shows it, has ended).
bool process_alive(pid_t pid, const std::filesystem::path& proc_root);

}  // namespace oxlan::proc_control
