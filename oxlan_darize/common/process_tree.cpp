#include "common/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace oxlan::common {

namespace {

namespace fs = std::filesystem;

// A stat line is well under 1 KiB (the command name is at most 64 bytes); anything longer is
// not a stat line.
constexpr std::size_t kStatCap = 4096;
// Freezing rounds before giving up on a tree that keeps growing (each round stops every new
// member, so a well-behaved tree settles in two or three).
constexpr int kFreezeRounds = 64;
// How long a freeze waits for its stops to take effect (a process in uninterruptible sleep
// takes the stop only when it wakes).
constexpr std::chrono::milliseconds kFreezeLimit{2000};
// A list of children longer than this is cut (some 100,000 children).
constexpr std::size_t kChildListCap = 1u << 20;
// Fields after the ")" that a stat line must hold: up to the resident size.
constexpr std::size_t kStatFields = 22;

template <class Number>
bool parse_number(std::string_view text, Number& out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Reads <dir_fd>/<name> into `buffer`: a regular file (never a FIFO or a symlink that a fake
// root might hold), read without blocking, at most kStatCap bytes.
std::optional<std::string_view> read_small_at(int dir_fd, const char* name, char (&buffer)[kStatCap + 1]) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string_view> text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::size_t size = 0;
    bool failed = false;
    while (size < sizeof buffer) {
      const ssize_t got = ::read(fd, buffer + size, sizeof buffer - size);
      if (got > 0) {
        size += static_cast<std::size_t>(got);
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        failed = got < 0;
        break;
      }
    }
    if (!failed && size <= kStatCap) text = std::string_view(buffer, size);
  }
  ::close(fd);
  return text;
}

std::optional<ProcessEntry> read_entry_at(int dir_fd, pid_t pid) {
  char name[32];
  std::snprintf(name, sizeof name, "%d/stat", static_cast<int>(pid));
  char buffer[kStatCap + 1];
  const auto text = read_small_at(dir_fd, name, buffer);
  if (!text) return std::nullopt;
  auto entry = parse_proc_stat(*text);
  if (!entry || entry->pid != pid) return std::nullopt;
  return entry;
}

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool pidfd_signal(int pidfd, int signal, unsigned flags = 0) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, flags) == 0;
}

// Signals `pid` only if it is still the process that started at `start_time`; with `living`,
// only while it has not ended either (a zombie takes a signal but no longer runs).
bool signal_process(const fs::path& proc_root, pid_t pid, std::uint64_t start_time, int signal, bool living = false) {
  if (pid <= 1 || pid == ::getpid()) return false;
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0 && errno != ENOSYS) return false;  // gone
  const auto now = read_proc_stat(proc_root, pid);
  bool sent = false;
  if (now && now->start_time == start_time && !(living && now->zombie())) {
    sent = pidfd >= 0 ? pidfd_signal(pidfd, signal) : ::kill(pid, signal) == 0;
  }
  if (pidfd >= 0) ::close(pidfd);
  return sent;
}

// Signals `entry.pid` only if it is still the process the scan saw (same start time).
bool signal_entry(const fs::path& proc_root, const ProcessEntry& entry, int signal) {
  return signal_process(proc_root, entry.pid, entry.start_time, signal);
}

// The pids no list may have us signal: init, the kernel's 0, ourselves and our ancestors (the
// chain of parents read from `proc_root`, and our parent in any case).
std::unordered_set<pid_t> untouchable(const fs::path& proc_root) {
  std::unordered_set<pid_t> pids{0, 1, ::getpid(), ::getppid()};
  pid_t at = ::getpid();
  for (std::size_t depth = 0; depth < kMaxTreeProcesses; ++depth) {
    const auto entry = read_proc_stat(proc_root, at);
    if (!entry || entry->parent <= 1) break;
    pids.insert(entry->parent);
    at = entry->parent;
  }
  return pids;
}

// Signals each member of `frozen` that is still the process the freeze stopped; answers how
// many were signalled.
std::size_t signal_frozen(const std::vector<FrozenProcess>& frozen, const fs::path& proc_root, int signal) {
  if (frozen.empty()) return 0;
  const std::unordered_set<pid_t> refused = untouchable(proc_root);
  std::size_t signalled = 0;
  for (const FrozenProcess& member : frozen) {
    if (member.pid <= 1 || refused.contains(member.pid)) continue;
    if (signal_process(proc_root, member.pid, member.start_time, signal, true)) ++signalled;
  }
  return signalled;
}

// Signals the process group led by `leader`, while the leader (alive or not yet reaped) still
// holds the number, so the group cannot be someone else's.
void signal_group_of(const fs::path& proc_root, const ProcessEntry& leader, int signal) {
  if (leader.pid <= 1 || leader.group != leader.pid || leader.pid == ::getpid() || leader.pid == ::getpgrp()) return;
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

// Refuses what no caller may ever stop: init, the kernel's pid 0, ourselves and our ancestors.
Expected<void> check_pid(pid_t root) {
  if (root <= 1) return Error{"refusing to signal pid " + std::to_string(root)};
  if (root == ::getpid()) return Error{"refusing to signal this program's own process"};
  return {};
}

Expected<void> check_target(pid_t root, const ProcessTable& table) {
  if (auto refused = check_pid(root); !refused) return refused;
  const pid_t self = ::getpid();
  std::unordered_set<pid_t> seen;
  for (const ProcessEntry* at = table.find(self); at != nullptr && seen.insert(at->pid).second;
       at = table.find(at->parent)) {
    if (at->parent == root) return Error{"refusing to signal an ancestor of this program"};
  }
  return {};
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

// The tree of `root` only while the number still belongs to `root` (its start time): once it
// has been reaped and handed to a stranger, nothing below that number is the tree any more.
std::vector<pid_t> tree_of_root(const ProcessTable& table, const ProcessEntry& root) {
  const ProcessEntry* now = table.find(root.pid);
  if (now != nullptr && now->start_time != root.start_time) return {};
  return tree_of(table, root.pid);
}

// Stops what `members` picks, scan after scan, until one scan shows every member stopped and
// nobody new. A member seen running again (another member sent it SIGCONT before being stopped
// itself) is stopped again; a member we may not signal is left out rather than waited for.
// `stopped` holds what the caller has stopped already. Answers every stopped process in the
// order of its first stop, no pid twice (a number that a stopped member left to a new member
// keeps its place).
Expected<std::vector<ProcessEntry>> freeze_members(const fs::path& proc_root, const Scanner& scan,
                                                   const Picker& members, std::vector<ProcessEntry> stopped = {}) {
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
      if (!signal_entry(proc_root, *entry, SIGSTOP)) {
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

std::optional<ProcessEntry> parse_proc_stat(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) line.remove_suffix(1);
  const std::size_t open = line.find(" (");
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
  ProcessEntry entry;
  if (!parse_number(line.substr(0, open), entry.pid) || entry.pid <= 0) return std::nullopt;
  entry.name = std::string(line.substr(open + 2, close - open - 2));

  std::string_view rest = line.substr(close + 1);
  if (rest.empty() || rest.front() != ' ') return std::nullopt;
  std::vector<std::string_view> fields;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < kStatFields || fields[0].size() != 1) return std::nullopt;
  entry.state = fields[0][0];
  const bool ok = parse_number(fields[1], entry.parent) && parse_number(fields[2], entry.group) &&
                  parse_number(fields[3], entry.session) && parse_number(fields[6], entry.flags) &&
                  parse_number(fields[11], entry.utime) && parse_number(fields[12], entry.stime) &&
                  parse_number(fields[17], entry.threads) && parse_number(fields[19], entry.start_time) &&
                  parse_number(fields[20], entry.vsize) && parse_number(fields[21], entry.rss_pages);
  if (!ok || entry.parent < 0 || entry.group < 0 || entry.session < 0) return std::nullopt;
  return entry;
}

std::optional<ProcessEntry> read_proc_stat(const fs::path& proc_root, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const int dir_fd = ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::nullopt;
  auto entry = read_entry_at(dir_fd, pid);
  ::close(dir_fd);
  return entry;
}

bool dying(const ProcessEntry& entry, const fs::path& proc_root) {
  if (entry.zombie() || entry.exiting()) return true;
  const int dir_fd = ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  char name[32];
  std::snprintf(name, sizeof name, "%d/status", static_cast<int>(entry.pid));
  char buffer[kStatCap + 1];
  const auto text = read_small_at(dir_fd, name, buffer);
  ::close(dir_fd);
  if (!text) return false;
  constexpr std::uint64_t kKillBit = std::uint64_t{1} << (SIGKILL - 1);
  for (const std::string_view key : {"\nSigPnd:", "\nShdPnd:"}) {
    const std::size_t at = text->find(key);
    if (at == std::string_view::npos) continue;
    std::string_view value = text->substr(at + key.size());
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    value = value.substr(0, value.find('\n'));
    std::uint64_t mask = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), mask, 16);
    if (error == std::errc() && (mask & kKillBit) != 0) return true;
  }
  return false;
}

Expected<ProcessTable> ProcessTable::scan(const fs::path& proc_root) {
  DIR* dir = ::opendir(proc_root.c_str());
  if (dir == nullptr) {
    const int error = errno;
    return Error{"cannot read " + proc_root.string() + ": " +
                 std::error_code(error, std::generic_category()).message()};
  }
  std::vector<ProcessEntry> entries;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* item = ::readdir(dir)) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(item->d_name), pid) || pid <= 0) continue;
    if (auto entry = read_entry_at(dir_fd, pid)) entries.push_back(std::move(*entry));
  }
  ::closedir(dir);
  return from_entries(entries);
}

Expected<ProcessTable> ProcessTable::scan_below(const std::vector<pid_t>& roots, const fs::path& proc_root) {
  const int root_fd = ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    const int error = errno;
    return Error{"cannot read " + proc_root.string() + ": " +
                 std::error_code(error, std::generic_category()).message()};
  }
  std::vector<ProcessEntry> entries;
  std::unordered_set<pid_t> seen;
  std::deque<pid_t> queue;
  for (const pid_t pid : roots) {
    if (pid > 0 && seen.insert(pid).second) queue.push_back(pid);
  }
  bool lists_offered = true;
  while (!queue.empty() && entries.size() < kMaxTreeProcesses) {
    const pid_t pid = queue.front();
    queue.pop_front();
    auto entry = read_entry_at(root_fd, pid);
    if (!entry) continue;  // gone meanwhile
    entries.push_back(std::move(*entry));
    char tasks_name[32];
    std::snprintf(tasks_name, sizeof tasks_name, "%d/task", static_cast<int>(pid));
    const int tasks_fd = ::openat(root_fd, tasks_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* tasks = tasks_fd < 0 ? nullptr : ::fdopendir(tasks_fd);
    if (tasks == nullptr) {
      if (tasks_fd >= 0) ::close(tasks_fd);
      continue;
    }
    while (const dirent* task = ::readdir(tasks)) {
      pid_t tid = 0;
      if (!parse_number(std::string_view(task->d_name), tid)) continue;
      char list_name[48];
      std::snprintf(list_name, sizeof list_name, "%d/children", static_cast<int>(tid));
      char buffer[kStatCap + 1];
      const int list_fd = ::openat(tasks_fd, list_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
      if (list_fd < 0) {
        if (errno == ENOENT && ::faccessat(tasks_fd, task->d_name, F_OK, 0) == 0) lists_offered = false;
        continue;
      }
      std::string list;
      for (;;) {
        const ssize_t got = ::read(list_fd, buffer, kStatCap);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || list.size() > kChildListCap) break;
        list.append(buffer, static_cast<std::size_t>(got));
      }
      // "pid pid pid " (any run of non-digits separates).
      for (std::size_t at = list.find_first_of("0123456789"); at != std::string::npos;) {
        const std::size_t end = std::min(list.find_first_not_of("0123456789", at), list.size());
        pid_t child = 0;
        if (parse_number(std::string_view(list).substr(at, end - at), child) && child > 0 &&
            seen.insert(child).second) {
          queue.push_back(child);
        }
        at = list.find_first_of("0123456789", end);
      }
      ::close(list_fd);
    }
    ::closedir(tasks);
  }
  ::close(root_fd);
  if (!lists_offered) return Error{"this kernel offers no lists of children"};
  return from_entries(entries);
}

ProcessTable ProcessTable::from_entries(const std::vector<ProcessEntry>& entries) {
  ProcessTable table;
  for (const ProcessEntry& entry : entries) table.entries_[entry.pid] = entry;
  for (const auto& [pid, entry] : table.entries_) {
    if (entry.parent != pid) table.children_.emplace(entry.parent, pid);
  }
  return table;
}

const ProcessEntry* ProcessTable::find(pid_t pid) const {
  const auto found = entries_.find(pid);
  return found == entries_.end() ? nullptr : &found->second;
}

std::vector<pid_t> ProcessTable::children(pid_t pid) const {
  std::vector<pid_t> found;
  const auto [begin, end] = children_.equal_range(pid);
  for (auto it = begin; it != end; ++it) found.push_back(it->second);
  return found;
}

std::vector<pid_t> ProcessTable::descendants(pid_t root, std::size_t limit) const {
  std::vector<pid_t> found;
  std::unordered_set<pid_t> seen{root};  // a damaged table may hold a cycle
  std::deque<pid_t> queue{root};
  while (!queue.empty() && found.size() < limit) {
    const pid_t at = queue.front();
    queue.pop_front();
    const auto [begin, end] = children_.equal_range(at);
    for (auto it = begin; it != end && found.size() < limit; ++it) {
      if (!seen.insert(it->second).second) continue;
      found.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return found;
}

std::vector<pid_t> descendants(pid_t root, const fs::path& proc_root) {
  const auto table = ProcessTable::scan(proc_root);
  if (!table) return {};
  return table->descendants(root);
}

Expected<std::vector<FrozenProcess>> freeze_tree(pid_t root, const fs::path& proc_root, std::uint64_t start_time) {
  if (auto refused = check_pid(root); !refused) return refused.take_error();
  auto table = ProcessTable::scan(proc_root);
  if (!table) return table.take_error();
  if (auto refused = check_target(root, *table); !refused) return refused.take_error();
  // The root before anything else: stopped, it can start nobody new while its tree is walked.
  // When it cannot be stopped, nothing of its tree is touched.
  const ProcessEntry* top = table->find(root);
  if (top == nullptr || (start_time != 0 && top->start_time != start_time) || dying(*top, proc_root) ||
      !signal_entry(proc_root, *top, SIGSTOP)) {
    return std::vector<FrozenProcess>{};
  }
  const ProcessEntry leader = *top;
  auto stopped = freeze_members(
      proc_root, [&] { return ProcessTable::scan(proc_root); },
      [&leader](const ProcessTable& t) { return tree_of_root(t, leader); }, {leader});
  std::vector<FrozenProcess> frozen;
  if (!stopped) return frozen;  // unreachable with a root already stopped; kept for safety
  frozen.reserve(stopped->size());
  for (const ProcessEntry& entry : *stopped) frozen.push_back(FrozenProcess{entry.pid, entry.start_time});
  return frozen;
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
  auto frozen = freeze_members(proc_root, scan, members);
  if (!frozen) return frozen.take_error();
  std::vector<ProcessEntry> killed;
  for (const ProcessEntry& entry : *frozen) {
    if (signal_entry(proc_root, entry, SIGKILL)) killed.push_back(entry);
  }
  return killed;
}

Expected<std::size_t> kill_tree(pid_t root, const fs::path& proc_root) {
  if (auto refused = check_pid(root); !refused) return refused.take_error();
  auto table = ProcessTable::scan(proc_root);
  if (!table) return table.take_error();
  if (auto refused = check_target(root, *table); !refused) return refused.take_error();
  const std::optional<ProcessEntry> leader = read_proc_stat(proc_root, root);
  if (!leader) return std::size_t{0};
  auto killed = freeze_and_kill(proc_root, [&leader](const ProcessTable& t) { return tree_of_root(t, *leader); });
  if (!killed) return killed.take_error();
  // Members that left the tree's parent links but stayed in its group (their parent ended).
  if (leader) signal_group_of(proc_root, *leader, SIGKILL);
  return killed->size();
}

}  // namespace oxlan::common
