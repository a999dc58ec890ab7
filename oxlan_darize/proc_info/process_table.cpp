#include "proc_info/process_table.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <system_error>
#include <unordered_set>

#include "common/owned_fd.hpp"
#include "proc_info/dir_entries.hpp"
#include "proc_info/errors.hpp"
#include "proc_info/text_fields.hpp"

namespace oxlan::proc_info {

namespace {

namespace fs = std::filesystem;

// A stat line is well under 1 KiB (the command name is at most 64 bytes); anything longer is
// not a stat line.
constexpr std::size_t kStatCap = 4096;
// A list of children longer than this is cut (some 100,000 children).
constexpr std::size_t kChildListCap = 1u << 20;
// Fields after the ")" that a stat line must hold: up to the resident size.
constexpr std::size_t kStatFields = 22;
// Threads of one process looked at for one that runs on, before the look gives up.
constexpr std::size_t kThreadsLooked = 4096;

// Opens <dir_fd>/<name> for reading: a regular file only (never a FIFO, a device or a symlink
// that a fake root might hold), never blocking.
// -1 with errno set when it cannot (EINVAL for what is no regular file).
int open_regular_at(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Reads an open file from its start into `buffer`, at most kStatCap bytes; nothing when it is
// longer (errno EINVAL) or cannot be read (errno set).
std::optional<std::string_view> read_small(int fd, char (&buffer)[kStatCap + 1]) {
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const std::size_t wanted = sizeof buffer - size;
    const ssize_t got = ::pread(fd, buffer + size, wanted, static_cast<off_t>(size));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < wanted) break;  // procfs hands the whole text in one read
  }
  if (size > kStatCap) {
    errno = EINVAL;
    return std::nullopt;
  }
  return std::string_view(buffer, size);
}

common::Error stat_failure(pid_t pid, int error) {
  ProcInfoError code = ProcInfoError::kNoSuchProcess;
  if (error == EACCES || error == EPERM) code = ProcInfoError::kAccessDenied;
  if (own_read_failure(error)) code = ProcInfoError::kOtherFailure;
  return common::Error{std::to_string(pid) + "/stat: " + std::error_code(error, std::generic_category()).message(),
                       code};
}

std::optional<std::string_view> read_small_at(int dir_fd, const char* name, char (&buffer)[kStatCap + 1]) {
  const common::OwnedFd fd(open_regular_at(dir_fd, name));
  if (fd.get() < 0) return std::nullopt;
  return read_small(fd.get(), buffer);
}

int open_root(const fs::path& proc_root) {
  return ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

common::Error unreadable_root(const fs::path& proc_root, int error) {
  return common::Error{"cannot read " + proc_root.string() + ": " +
                       std::error_code(error, std::generic_category()).message()};
}

common::Error unreadable_entry(const fs::path& proc_root, const std::string& what) {
  return common::Error{"cannot read " + (proc_root / what).string()};
}

// The pids of a children list: "pid pid pid " (any run of non-digits separates).
void add_listed(std::string_view list, std::vector<pid_t>& out) {
  for (std::size_t at = list.find_first_of("0123456789"); at != std::string_view::npos;) {
    const std::size_t end = std::min(list.find_first_not_of("0123456789", at), list.size());
    if (const auto child = parse_number<pid_t>(list.substr(at, end - at)); child && *child > 0) out.push_back(*child);
    at = list.find_first_of("0123456789", end);
  }
}

// What the threads of one process list as their children.
struct ListedChildren {
  std::vector<pid_t> pids;
  bool offered = true;   // false: the kernel keeps no such lists
  bool complete = true;  // false: a thread's list (or the thread folder) could not be read
};

// The children listed by every thread of the process whose folder is open at `pid_fd`.
ListedChildren children_at(int pid_fd) {
  ListedChildren listed;
  const common::OwnedFd tasks(::openat(pid_fd, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (tasks.get() < 0) {
    listed.complete = false;
    return listed;
  }
  const int error = for_each_entry(tasks.get(), [&](std::string_view name, ino_t) {
    if (!parse_number<pid_t>(name)) return;
    const std::string thread(name);
    const std::string list_name = thread + "/children";
    const int list_fd = ::openat(tasks.get(), list_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (list_fd < 0) {
      // A thread that is still there but has no list: the kernel keeps none.
      if (errno == ENOENT && ::faccessat(tasks.get(), thread.c_str(), F_OK, 0) == 0) listed.offered = false;
      listed.complete = false;
      return;
    }
    const common::OwnedFd held(list_fd);
    std::string list;
    char buffer[kStatCap];
    for (;;) {
      const ssize_t got = ::read(held.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) listed.complete = false;
      if (got <= 0 || list.size() > kChildListCap) break;
      list.append(buffer, static_cast<std::size_t>(got));
    }
    add_listed(list, listed.pids);
  });
  if (error != 0) listed.complete = false;
  return listed;
}

// The stat line of `pid` under `dir_fd` (a /proc root, or the task folder of one process) as it
// stands, nothing looked at beyond it.
common::Expected<ProcessEntry> read_line_at(int dir_fd, pid_t pid) {
  if (pid <= 0) return stat_failure(pid, ESRCH);
  errno = 0;
  const common::OwnedFd fd(open_proc_stat(dir_fd, pid));
  if (fd.get() < 0) return stat_failure(pid, errno);
  char buffer[kStatCap + 1];
  const auto text = read_small(fd.get(), buffer);
  if (!text) return stat_failure(pid, errno);
  auto entry = parse_proc_stat(*text);
  if (!entry || entry->pid != pid) return stat_failure(pid, EINVAL);
  return std::move(*entry);
}

// What a look through the threads of one process found.
struct ThreadLook {
  std::optional<ProcessEntry> running;  // a thread other than the main one that neither ended nor exits
  bool unsure = false;                  // not every thread could be looked at
  int own_error = 0;                    // a look that failed for this program's own reason (its errno)
};

ThreadLook look_at_threads(int dir_fd, pid_t pid) {
  ThreadLook look;
  char name[32];
  std::snprintf(name, sizeof name, "%d/task", static_cast<int>(pid));
  const common::OwnedFd tasks(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (tasks.get() < 0) {
    const int error = errno;
    if (own_read_failure(error)) look.own_error = error;
    look.unsure = error != ENOENT && error != ESRCH;
    return look;
  }
  std::size_t looked = 0;
  const int error = for_each_entry_from(tasks.get(), 0, [&](std::string_view entry, ino_t, std::uint64_t) {
    const std::optional<pid_t> tid = parse_number<pid_t>(entry);
    if (!tid || *tid == pid) return true;
    if (++looked > kThreadsLooked) {
      look.unsure = true;
      return false;
    }
    common::Expected<ProcessEntry> thread = read_line_at(tasks.get(), *tid);
    if (thread && !thread->ended() && !thread->exiting()) {
      look.running = std::move(*thread);
      return false;
    }
    if (!thread && thread.error_code() == ProcInfoError::kOtherFailure) {
      look.own_error = EIO;
      look.unsure = true;
      return false;
    }
    if (!thread && thread.error_code() != ProcInfoError::kNoSuchProcess) look.unsure = true;
    return true;
  });
  if (error != 0 && error != ENOENT && error != ESRCH) {
    look.unsure = true;
    if (own_read_failure(error) && look.own_error == 0) look.own_error = error;
  }
  return look;
}

// A main thread that has ended (or is ending) while other threads run on: the process lives, and
// one of those threads tells its state, flags and memory. Nothing changes for a process that has
// no other thread left; an error when this program could not look at its threads.
common::Expected<void> speak_through_running_thread(int dir_fd, ProcessEntry& entry) {
  if ((!entry.ended() && !entry.exiting()) || entry.threads <= 1) return {};
  const ThreadLook look = look_at_threads(dir_fd, entry.pid);
  if (look.own_error != 0 && !look.running) return stat_failure(entry.pid, look.own_error);
  if (!look.running) return {};
  entry.state = look.running->state;
  entry.flags = look.running->flags;
  entry.vsize = look.running->vsize;
  entry.rss_pages = look.running->rss_pages;
  entry.live_thread = look.running->pid;
  return {};
}

}  // namespace

std::optional<ProcessEntry> parse_proc_stat(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) line.remove_suffix(1);
  const std::size_t open = line.find(" (");
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
  ProcessEntry entry;
  const auto pid = parse_number<pid_t>(line.substr(0, open));
  if (!pid || *pid <= 0) return std::nullopt;
  entry.pid = *pid;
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
  const auto field = [&fields](std::size_t at, auto& out) {
    const auto value = parse_number<std::remove_reference_t<decltype(out)>>(fields[at]);
    if (value) out = *value;
    return value.has_value();
  };
  const bool ok = field(1, entry.parent) && field(2, entry.group) && field(3, entry.session) && field(6, entry.flags) &&
                  field(11, entry.utime) && field(12, entry.stime) && field(17, entry.threads) &&
                  field(19, entry.start_time) && field(20, entry.vsize) && field(21, entry.rss_pages);
  if (!ok) return std::nullopt;
  // Written as signed numbers: a value that does not read as a count is taken as none.
  field(13, entry.cutime);
  field(14, entry.cstime);
  std::uint64_t minor = 0;
  std::uint64_t major = 0;
  if (field(7, minor) && field(9, major)) entry.faults = minor + major;
  return entry;
}

int open_proc_stat(int dir_fd, pid_t pid) {
  char name[32];
  std::snprintf(name, sizeof name, "%d/stat", static_cast<int>(pid));
  return open_regular_at(dir_fd, name);
}

std::optional<ProcessEntry> read_open_stat(int dir_fd, int stat_fd, pid_t pid) {
  char buffer[kStatCap + 1];
  const auto text = read_small(stat_fd, buffer);
  if (!text) return std::nullopt;
  auto entry = parse_proc_stat(*text);
  if (!entry || entry->pid != pid || !speak_through_running_thread(dir_fd, *entry)) return std::nullopt;
  return entry;
}

bool own_read_failure(int error) {
  switch (error) {
    case 0:
    case ENOENT:
    case ESRCH:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case EINVAL:
    case EINTR:
      return false;
    default:
      return true;
  }
}

common::Expected<ProcessEntry> read_stat_at(int dir_fd, pid_t pid) {
  common::Expected<ProcessEntry> entry = read_line_at(dir_fd, pid);
  if (!entry) return entry;
  if (common::Expected<void> spoken = speak_through_running_thread(dir_fd, *entry); !spoken) {
    return spoken.take_error();
  }
  return entry;
}

std::optional<ProcessEntry> read_proc_stat_at(int dir_fd, pid_t pid) {
  common::Expected<ProcessEntry> entry = read_stat_at(dir_fd, pid);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

std::optional<ProcessEntry> read_proc_stat(const fs::path& proc_root, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const common::OwnedFd dir(open_root(proc_root));
  if (dir.get() < 0) return std::nullopt;
  return read_proc_stat_at(dir.get(), pid);
}

ProcessFolder process_folder(const fs::path& proc_root, const ProcessEntry& entry) {
  if (entry.live_thread <= 0) return ProcessFolder{proc_root, entry.pid};
  return ProcessFolder{proc_root / std::to_string(entry.pid) / "task", entry.live_thread};
}

std::optional<pid_t> running_thread(const fs::path& proc_root, pid_t pid, bool* unsure) {
  const common::OwnedFd dir(open_root(proc_root));
  if (dir.get() < 0) {
    if (unsure != nullptr) *unsure = true;
    return std::nullopt;
  }
  const ThreadLook look = look_at_threads(dir.get(), pid);
  if (unsure != nullptr && look.unsure) *unsure = true;
  if (!look.running) return std::nullopt;
  return look.running->pid;
}

std::optional<ProcessEntry> read_thread_stat(const fs::path& proc_root, pid_t pid, pid_t thread) {
  if (pid <= 0) return std::nullopt;
  const common::OwnedFd tasks(open_root(proc_root / std::to_string(pid) / "task"));
  if (tasks.get() < 0) return std::nullopt;
  common::Expected<ProcessEntry> entry = read_line_at(tasks.get(), thread);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

int for_each_process(int dir_fd, const std::function<void(pid_t, ino_t)>& visit) {
  return for_each_entry(
      dir_fd,
      [&](std::string_view name, ino_t inode) {
        const std::optional<pid_t> pid = parse_number<pid_t>(name);
        if (pid && *pid > 0) visit(*pid, inode);
      },
      /*short_read_ends=*/true);
}

bool dying(const ProcessEntry& entry, const fs::path& proc_root) {
  if (entry.ended() || entry.exiting()) return true;
  const ProcessFolder folder = process_folder(proc_root, entry);
  const common::OwnedFd dir(open_root(folder.root));
  if (dir.get() < 0) return false;
  char name[32];
  std::snprintf(name, sizeof name, "%d/status", static_cast<int>(folder.id));
  char buffer[kStatCap + 1];
  const auto text = read_small_at(dir.get(), name, buffer);
  if (!text) return false;
  constexpr std::uint64_t kKillBit = std::uint64_t{1} << (SIGKILL - 1);
  for (const std::string_view key : {"\nSigPnd:", "\nShdPnd:"}) {
    const std::size_t at = text->find(key);
    if (at == std::string_view::npos) continue;
    std::string_view value = text->substr(at + key.size());
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    value = value.substr(0, value.find('\n'));
    const auto mask = parse_number<std::uint64_t>(value, 16);
    if (mask && (*mask & kKillBit) != 0) return true;
  }
  return false;
}

std::optional<std::vector<pid_t>> listed_children(const fs::path& proc_root, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const common::OwnedFd dir(open_root(proc_root));
  if (dir.get() < 0) return std::nullopt;
  char name[32];
  std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  const common::OwnedFd process(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (process.get() < 0) return std::nullopt;
  ListedChildren listed = children_at(process.get());
  if (!listed.offered || !listed.complete) return std::nullopt;
  return std::move(listed.pids);
}

ChildList children_listed_at(int dir_fd, pid_t pid) {
  ChildList found;
  char name[32];
  std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  const common::OwnedFd process(pid > 0 ? ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  if (process.get() < 0) {
    found.complete = false;
    return found;
  }
  ListedChildren listed = children_at(process.get());
  found.pids = std::move(listed.pids);
  found.offered = listed.offered;
  found.complete = listed.complete;
  return found;
}

common::Expected<ProcessTable> ProcessTable::scan(const fs::path& proc_root) {
  const common::OwnedFd dir(open_root(proc_root));
  if (dir.get() < 0) return unreadable_root(proc_root, errno);
  std::vector<ProcessEntry> entries;
  std::optional<common::Error> failed;
  // A listing cut short keeps what it read, unless we cut it short.
  const int listing = for_each_process(dir.get(), [&](pid_t pid, ino_t) {
    if (failed) return;
    common::Expected<ProcessEntry> entry = read_stat_at(dir.get(), pid);
    if (entry) {
      entries.push_back(std::move(*entry));
    } else if (entry.error_code() == ProcInfoError::kOtherFailure) {
      failed = unreadable_entry(proc_root, entry.error());
    }
  });
  if (failed) return std::move(*failed);
  if (own_read_failure(listing)) return unreadable_root(proc_root, listing);
  return from_entries(entries);
}

common::Expected<ProcessTable> ProcessTable::scan_below(const std::vector<pid_t>& roots, const fs::path& proc_root) {
  const common::OwnedFd dir(open_root(proc_root));
  if (dir.get() < 0) return unreadable_root(proc_root, errno);
  std::vector<ProcessEntry> entries;
  std::unordered_set<pid_t> seen;
  std::deque<pid_t> queue;
  for (const pid_t pid : roots) {
    if (pid > 0 && seen.insert(pid).second) queue.push_back(pid);
  }
  while (!queue.empty() && entries.size() < kMaxTreeProcesses) {
    const pid_t pid = queue.front();
    queue.pop_front();
    common::Expected<ProcessEntry> entry = read_stat_at(dir.get(), pid);
    if (!entry && entry.error_code() == ProcInfoError::kOtherFailure) return unreadable_entry(proc_root, entry.error());
    if (!entry) continue;  // gone meanwhile
    entries.push_back(std::move(*entry));
    char name[32];
    std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
    const common::OwnedFd process(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (process.get() < 0) continue;  // gone meanwhile
    const ListedChildren children = children_at(process.get());
    if (!children.offered) return common::Error{"this kernel offers no lists of children"};
    for (const pid_t child : children.pids) {
      if (seen.insert(child).second) queue.push_back(child);
    }
  }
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

void ProcessTable::take_below(pid_t root, std::size_t limit, std::vector<pid_t>& found,
                              std::unordered_set<pid_t>& seen) const {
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
}

std::vector<pid_t> ProcessTable::descendants(pid_t root, std::size_t limit) const {
  std::vector<pid_t> found;
  std::unordered_set<pid_t> seen{root};  // a damaged table may hold a cycle
  take_below(root, limit, found, seen);
  return found;
}

std::vector<pid_t> ProcessTable::trees(const std::vector<pid_t>& roots, std::size_t limit) const {
  std::vector<pid_t> found;
  std::unordered_set<pid_t> seen;
  for (const pid_t root : roots) {
    if (found.size() >= limit) break;
    if (find(root) == nullptr || !seen.insert(root).second) continue;
    found.push_back(root);
    take_below(root, limit, found, seen);
  }
  return found;
}

std::vector<pid_t> descendants(pid_t root, const fs::path& proc_root) {
  const auto table = ProcessTable::scan(proc_root);
  if (!table) return {};
  return table->descendants(root);
}

}  // namespace oxlan::proc_info
