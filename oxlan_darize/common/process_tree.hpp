#pragma once
// Process trees read from a /proc root: one scan of <root>/<pid>/stat gives every process with
// its parent, group and session; the tree of a process is walked from that table, every depth
// deep, bounded at kMaxTreeProcesses. The control primitives freeze (SIGSTOP) a whole tree into
// a frozen list, resume (SIGCONT) or kill that list, and kill a whole tree. The root is always a
// parameter so tests can hand in a fake tree of files.
//
// Safety of the control primitives:
// - pid <= 1, our own pid, and a tree that holds us (an ancestor of ours) are refused.
// - A pid read from a scan may have ended and been handed to someone else before we signal it.
//   Each member is signalled through a pidfd opened on it and only when its start time (read
//   again after opening the pidfd, so the pidfd surely names that process) is the one the scan
//   saw. A process that ended in between is simply not counted. A frozen list keeps each
//   member's start time, so a resume or kill long after the freeze never reaches a stranger.
// - A freeze stops the root before anything else (a stopped process cannot fork), then every
//   member the moment a scan finds it, scan after scan until a scan finds nobody new, so no
//   member can slip out by forking or setsid. kill_tree freezes that way first, then kills.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace oxlan::common {

inline const std::filesystem::path kDefaultProcRoot = "/proc";
// The most processes a tree walk answers: a fork bomb must not make the walk unbounded.
constexpr std::size_t kMaxTreeProcesses = 1000;

// One line of <root>/<pid>/stat. The command name sits in parentheses and may itself hold
// spaces and parentheses, so every later field is counted after the LAST ")" of the line.
struct ProcessEntry {
  pid_t pid = 0;
  std::string name;  // the command name between the parentheses
  char state = '?';  // R, S, D, T, t, Z, X, I ...
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  std::uint64_t flags = 0;       // the kernel's PF_* flags
  std::uint64_t utime = 0;       // clock ticks
  std::uint64_t stime = 0;       // clock ticks
  std::uint64_t start_time = 0;  // clock ticks after boot
  std::uint64_t threads = 0;
  std::uint64_t vsize = 0;      // bytes
  std::uint64_t rss_pages = 0;  // resident pages

  bool zombie() const { return state == 'Z' || state == 'X' || state == 'x'; }
  bool exiting() const { return (flags & 0x4u) != 0; }  // PF_EXITING: on its way out
};

// Parses one stat line; std::nullopt when it is malformed.
std::optional<ProcessEntry> parse_proc_stat(std::string_view line);

// Reads <proc_root>/<pid>/stat; std::nullopt when the process is gone or the entry is malformed.
std::optional<ProcessEntry> read_proc_stat(const std::filesystem::path& proc_root, pid_t pid);

// True when the process is already on its way out: a zombie, exiting, or with a SIGKILL
// pending that it has not acted on yet (read from <proc_root>/<pid>/status).
bool dying(const ProcessEntry& entry, const std::filesystem::path& proc_root);

// Every process of one scan, with its parent links.
class ProcessTable {
 public:
  // Scans <proc_root>/<pid>/stat once. Malformed entries and processes that vanish during the
  // scan are skipped; only an unreadable root is an error.
  static Expected<ProcessTable> scan(const std::filesystem::path& proc_root);
  // Reads only `roots` and everything below them, following the kernel's per-thread lists of
  // children (<pid>/task/<tid>/children), at most kMaxTreeProcesses entries: far cheaper than
  // a full scan on a busy machine. Those lists are complete only for processes that are
  // stopped, so a caller that needs every member freezes and reads again until nothing new
  // shows up. An error when the kernel offers no such lists.
  static Expected<ProcessTable> scan_below(const std::vector<pid_t>& roots, const std::filesystem::path& proc_root);
  static ProcessTable from_entries(const std::vector<ProcessEntry>& entries);

  const std::map<pid_t, ProcessEntry>& entries() const { return entries_; }
  const ProcessEntry* find(pid_t pid) const;
  std::vector<pid_t> children(pid_t pid) const;
  // Children, grandchildren and so on, breadth first, without `root` itself; at most `limit`.
  std::vector<pid_t> descendants(pid_t root, std::size_t limit = kMaxTreeProcesses) const;

 private:
  std::map<pid_t, ProcessEntry> entries_;
  std::multimap<pid_t, pid_t> children_;  // parent -> child
};

// The descendants of `root` in one fresh scan (empty when the root cannot be read).
std::vector<pid_t> descendants(pid_t root, const std::filesystem::path& proc_root);

// One process that a freeze stopped: its number, and the start time that tells it from a later
// process given the same number.
struct FrozenProcess {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot

  bool operator==(const FrozenProcess&) const = default;
};

// The control primitives act on the root, every descendant, and the rest of the process group
// the root leads (members whose parent ended). Each answers an error when the target is refused
// (pid <= 1, ourselves, an ancestor of ours) or the proc root cannot be read.
//
// freeze_tree answers the frozen list: the processes this call stopped, the root first, then the
// others in the order in which they were stopped, no pid twice. When the root cannot be stopped
// (gone, dying, not ours to signal, or, with a `start_time` other than 0, no longer the process
// that started then) the list is empty and no other process has been touched. The processes stay
// stopped until the holder of the list resumes or kills them.
Expected<std::vector<FrozenProcess>> freeze_tree(pid_t root, const std::filesystem::path& proc_root,
                                                 std::uint64_t start_time = 0);
// SIGCONT to each process of a frozen list (whole or in part), in its order; one failure does not
// stop the others. True only when every one was resumed: a member that has ended, or whose
// number now belongs to another process, counts as a failure. pid <= 1, ourselves and our
// ancestors are never signalled (and count as failures).
bool resume_frozen(const std::vector<FrozenProcess>& frozen, const std::filesystem::path& proc_root);
// SIGKILL to each process of a frozen list that is still the process the freeze stopped (a
// stopped process dies without running again); the others are skipped. The same refusals as
// resume_frozen. Answers how many were signalled.
std::size_t kill_frozen(const std::vector<FrozenProcess>& frozen, const std::filesystem::path& proc_root);
// Freezes the tree, SIGKILLs every member, then the root's process group when the root leads
// one. Answers how many processes were killed (the root included).
Expected<std::size_t> kill_tree(pid_t root, const std::filesystem::path& proc_root);

// The building block of kill_tree for callers whose set is more than one tree: scan after
// scan, `members` picks processes from the table and each new one is stopped, until a scan
// shows them all stopped and nobody new; then all of them get SIGKILL. Our own pid, pid <= 1
// and members already dying are never signalled. Answers the processes killed (as seen in the
// scan that found them).
Expected<std::vector<ProcessEntry>> freeze_and_kill(
    const std::filesystem::path& proc_root, const std::function<std::vector<pid_t>(const ProcessTable&)>& members);
// The same over tables read by `scan` (a full scan, or scan_below of the roots that matter).
Expected<std::vector<ProcessEntry>> freeze_and_kill(
    const std::filesystem::path& proc_root, const std::function<Expected<ProcessTable>()>& scan,
    const std::function<std::vector<pid_t>(const ProcessTable&)>& members);

}  // namespace oxlan::common
