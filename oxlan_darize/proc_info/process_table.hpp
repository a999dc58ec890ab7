#pragma once
// The process table read from a /proc root: one scan of <root>/<pid>/stat gives every process
// with its parent, group and session; the tree of a process is walked from that table, every
// depth deep, bounded at kMaxTreeProcesses. This is the one reader of those files: the
// remembering reader (process_cache.hpp), the process-tree control and the runner's search for
// leftovers all read through it. The root is always a parameter so tests can hand in a fake
// tree of files.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/expected.hpp"

namespace oxlan::proc_info {

// The machine's own /proc: for the code that builds the real world once, and for tests of
// live processes. Everything else is handed its root.
inline const std::filesystem::path kSystemProcRoot = "/proc";
// The most processes a tree walk answers: a fork bomb must not make the walk unbounded.
constexpr std::size_t kMaxTreeProcesses = 1000;

// One line of <root>/<pid>/stat. The command name sits in parentheses and may itself hold
// spaces and parentheses, so every later field is counted after the LAST ")" of the line.
//
// A process lives while any of its threads does: its main thread may end (pthread_exit) while
// others run on, and then shows as a zombie that is exiting, with no memory, descriptors or
// namespaces of its own. Read through read_stat_at (and every reader built on it), such a
// process speaks through one of the threads that run on (`live_thread`): the state, flags and
// memory figures are that thread's, what identifies the process (number, start time, parent,
// group, session, name) and what it counts for all its threads (processor time, faults,
// threads) stay the main thread's. So `ended()` is the one answer to whether a process lives,
// and process_folder() says where its own files are read.
struct ProcessEntry {
  pid_t pid = 0;
  std::string name;  // the command name between the parentheses
  char state = '?';  // R, S, D, T, t, Z, X, I ...
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  std::uint64_t flags = 0;       // the kernel's PF_* flags
  std::uint64_t faults = 0;      // page faults, minor and major: pages it touched or copied
  std::uint64_t utime = 0;       // clock ticks
  std::uint64_t stime = 0;       // clock ticks
  std::uint64_t cutime = 0;      // clock ticks of the children it waited for (and of theirs)
  std::uint64_t cstime = 0;      // clock ticks
  std::uint64_t start_time = 0;  // clock ticks after boot
  std::uint64_t threads = 0;
  std::uint64_t vsize = 0;      // bytes
  std::uint64_t rss_pages = 0;  // resident pages
  // The thread that speaks for a process whose main thread has ended while it runs on; 0 when
  // the main thread speaks for itself.
  pid_t live_thread = 0;

  // Every thread of the process has ended: what is left is a zombie for its parent to reap.
  bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
  bool exiting() const { return (flags & 0x4u) != 0; }  // PF_EXITING: on its way out
};

// Where the files of a process are read: <proc_root>/<pid>, or, for one whose main thread has
// ended while others run on, <proc_root>/<pid>/task/<tid> of the thread that speaks for it
// (the main thread's own folder shows no memory, descriptors or namespaces any more). Readers
// that take a root and a number take `root` and `id`.
struct ProcessFolder {
  std::filesystem::path root;
  pid_t id = 0;

  std::filesystem::path path() const { return root / std::to_string(id); }
};
ProcessFolder process_folder(const std::filesystem::path& proc_root, const ProcessEntry& entry);

// A thread of process `pid`, other than its main one, that has neither ended nor begun to exit;
// nothing when there is none. `unsure` (when given) is set when the threads could not all be
// looked at while the process is still there.
std::optional<pid_t> running_thread(const std::filesystem::path& proc_root, pid_t pid, bool* unsure = nullptr);

// The stat line of one thread of process `pid` (<proc_root>/<pid>/task/<thread>/stat), as the
// thread itself shows it; nothing when it is gone or malformed.
std::optional<ProcessEntry> read_thread_stat(const std::filesystem::path& proc_root, pid_t pid, pid_t thread);

// Parses one stat line; std::nullopt when it is malformed.
std::optional<ProcessEntry> parse_proc_stat(std::string_view line);

// Reads <proc_root>/<pid>/stat; std::nullopt when the process is gone or the entry is malformed.
std::optional<ProcessEntry> read_proc_stat(const std::filesystem::path& proc_root, pid_t pid);

// The same below an open descriptor of the root (`dir_fd`), for readers that read many.
std::optional<ProcessEntry> read_proc_stat_at(int dir_fd, pid_t pid);
// The same, telling why there is no entry (the error's code, ProcInfoError): kNoSuchProcess when
// the process is gone or its entry is malformed or no file, kAccessDenied when it may not be
// read, kOtherFailure when this program could not read it (no descriptor, no memory ...), which
// says nothing of the process.
common::Expected<ProcessEntry> read_stat_at(int dir_fd, pid_t pid);

// Whether a failed open or read of a /proc entry (its errno) was a failure of this program's
// own (no descriptor, no memory, an input error) rather than the entry being gone, refused or
// not a file to read.
bool own_read_failure(int error);
// Opens <dir_fd>/<pid>/stat for reading again and again with read_open_stat (-1 when it cannot
// be opened, or is no regular file). The caller closes it.
int open_proc_stat(int dir_fd, pid_t pid);
// The stat line behind a descriptor from open_proc_stat, read from its start (a process whose
// main thread has ended speaks through a thread found below `dir_fd`, the root): a process that
// has ended answers nothing even when its number was handed on.
std::optional<ProcessEntry> read_open_stat(int dir_fd, int stat_fd, pid_t pid);

// Calls visit(pid, inode) for every process folder of the root open at `dir_fd`; answers 0 or
// the errno of a failed read (what was listed before it has been visited).
int for_each_process(int dir_fd, const std::function<void(pid_t, ino_t)>& visit);

// True when the process is already on its way out: ended, exiting, or with a SIGKILL pending that
// it has not acted on yet (read from the status file of its process_folder).
bool dying(const ProcessEntry& entry, const std::filesystem::path& proc_root);

// The children of `pid` as the kernel lists them per thread (<pid>/task/<tid>/children);
// std::nullopt when the kernel keeps no such lists or the process cannot be read. Complete
// only for a process that cannot start new ones meanwhile (stopped, or ourselves).
std::optional<std::vector<pid_t>> listed_children(const std::filesystem::path& proc_root, pid_t pid);

// The same below the /proc root open at `dir_fd`, telling what was read: the children every list
// that could be read holds; `offered` false when the kernel keeps no such lists, `complete` false
// when a list could not be read (the process or one of its threads ended meanwhile, say).
struct ChildList {
  std::vector<pid_t> pids;
  bool offered = true;
  bool complete = true;
};
ChildList children_listed_at(int dir_fd, pid_t pid);

// Every process of one scan, with its parent links.
class ProcessTable {
 public:
  // Scans <proc_root>/<pid>/stat once. Malformed entries and processes that vanish during the
  // scan are skipped; an unreadable root is an error, and so is a process this program could
  // not read (own_read_failure): the table would miss it.
  static common::Expected<ProcessTable> scan(const std::filesystem::path& proc_root);
  // Reads only `roots` and everything below them, following the kernel's per-thread lists of
  // children (<pid>/task/<tid>/children), at most kMaxTreeProcesses entries: far cheaper than
  // a full scan on a busy machine. Those lists are complete only for processes that are
  // stopped, so a caller that needs every member freezes and reads again until nothing new
  // shows up. An error when the kernel offers no such lists, or when this program could not
  // read a process.
  static common::Expected<ProcessTable> scan_below(const std::vector<pid_t>& roots,
                                                   const std::filesystem::path& proc_root);
  static ProcessTable from_entries(const std::vector<ProcessEntry>& entries);

  const std::map<pid_t, ProcessEntry>& entries() const { return entries_; }
  const ProcessEntry* find(pid_t pid) const;
  std::vector<pid_t> children(pid_t pid) const;
  // Children, grandchildren and so on, breadth first, without `root` itself; at most `limit`.
  std::vector<pid_t> descendants(pid_t root, std::size_t limit = kMaxTreeProcesses) const;
  // Each of `roots` that the table holds with everything below it, each process once: the roots in
  // their order, each followed (breadth first) by what is below it that no root before took; at
  // most `limit` in all. Linear in what it answers, however many roots share a tree.
  std::vector<pid_t> trees(const std::vector<pid_t>& roots, std::size_t limit) const;

 private:
  // Appends to `found` what is below `root` (breadth first) and not in `seen` yet, marking it seen,
  // until `found` holds `limit`.
  void take_below(pid_t root, std::size_t limit, std::vector<pid_t>& found, std::unordered_set<pid_t>& seen) const;

  std::map<pid_t, ProcessEntry> entries_;
  std::multimap<pid_t, pid_t> children_;  // parent -> child
};

// The descendants of `root` in one fresh scan (empty when the root cannot be read).
std::vector<pid_t> descendants(pid_t root, const std::filesystem::path& proc_root);

}  // namespace oxlan::proc_info
