#include "proc_control/tree_hold.hpp"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/signal_mask.hpp"
#include "common/text.hpp"
#include "proc_control/cgroups_below.hpp"
#include "proc_control/hold_keeper.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/proc_files.hpp"
#include "proc_info/process_table.hpp"
#include "proc_info/text_fields.hpp"

namespace oxlan::proc_control {

namespace {

namespace fs = std::filesystem;
using common::Error;
using common::Expected;
using proc_info::ProcessEntry;

// How long a kill waits for what it asked to take effect: the threads of killed processes
// before they are let go, a cgroup's freeze before its processes are killed by their numbers.
constexpr std::chrono::milliseconds kTakeEffect{2000};
// A thread takes a trace's stop, or a cgroup's freeze, the next time it runs, and one asleep in
// the kernel only once the kernel wakes it (which may be never): the longest such a wait takes,
// and the longest any hold waits when its caller gives no deadline of its own.
constexpr std::chrono::milliseconds kLongestTakeEffect{30000};
constexpr std::chrono::milliseconds kRecheck{1};
// How often the v1 freezer is asked again to freeze what it has not frozen yet.
constexpr std::chrono::milliseconds kAskAgain{10};
// The most threads a cgroup that does not freeze names.
constexpr std::size_t kUnfrozenNamed = 5;
// Listings of a process's threads before a hold gives up on one whose threads keep multiplying.
constexpr int kThreadRounds = 64;
// How long a hold of what this program started goes on taking what keeps coming before it gives up.
constexpr std::chrono::milliseconds kGrowthLimit{5000};
// The most bytes read of a cgroup's list of processes.
constexpr std::size_t kListingCap = 4u << 20;
// A run's cgroup is named for the program that made it, by its pid and its start time (a number
// handed on names another program), and the count of the cgroups it made before:
// "oxlan-hold-<pid>-start-<clock ticks since boot>-<count>", so that no name is ever made twice:
// the keeper of a run whose program has ended, still freeing it, never meets a later run's cgroup
// of the same name (of a program that was handed the same number, or the same program's next run)
// to kill what is in it and remove it under it. Folders made before the start time was part of
// the name are "oxlan-hold-<pid>", with "-N" after it.
constexpr std::string_view kFolderPrefix = "oxlan-hold-";
constexpr std::string_view kStartMark = "-start-";

std::string hold_error_text(int error) {
  return std::generic_category().message(error);
}

std::string process_text(pid_t pid) {
  return "process " + std::to_string(pid);
}

// The process `pid` while it is still the one that started at `start_time` and has not ended.
std::optional<ProcessEntry> living(const fs::path& proc_root, pid_t pid, std::uint64_t start_time) {
  auto entry = proc_info::read_proc_stat(proc_root, pid);
  if (!entry || entry->start_time != start_time || entry->ended()) return std::nullopt;
  return entry;
}

// SIGKILL to `pid` while it is still the process that started at `start_time`, through a pidfd
// so a number handed on meanwhile is never signalled.
void kill_if_same(const fs::path& proc_root, pid_t pid, std::uint64_t start_time) {
  if (pid <= 1) return;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  const auto entry = proc_info::read_proc_stat(proc_root, pid);
  if (entry && entry->start_time == start_time) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  ::close(pidfd);
}

// The threads of `pid`; an error when they cannot be listed although the process is there.
Expected<std::vector<pid_t>> threads_of(const fs::path& proc_root, pid_t pid) {
  std::vector<pid_t> threads;
  std::error_code error;
  fs::directory_iterator listing(proc_root / std::to_string(pid) / "task", error);
  for (; !error && listing != fs::directory_iterator(); listing.increment(error)) {
    const std::string name = listing->path().filename().string();
    const auto number = proc_info::parse_int(name);
    if (number && *number > 0) threads.push_back(static_cast<pid_t>(*number));
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    return Error{"cannot list the threads of " + process_text(pid) + ": " + error.message()};
  }
  return threads;
}

std::optional<ProcessEntry> thread_entry(const fs::path& proc_root, pid_t pid, pid_t thread) {
  return proc_info::read_thread_stat(proc_root, pid, thread);
}

// The thread that traces `thread` (0: none), as its status file says.
pid_t tracer_of(const fs::path& proc_root, pid_t pid, pid_t thread) {
  const auto status =
      proc_info::read_proc_file(proc_root / std::to_string(pid) / "task" / std::to_string(thread) / "status", 8192);
  if (!status) return 0;
  return static_cast<pid_t>(proc_info::parse_status_number(*status, "TracerPid:").value_or(0));
}

// ---- A cgroup made for the run -------------------------------------------------------------

// Mount points escape blanks and backslashes as octal ("\040").
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\\' && at + 3 < text.size()) {
      const std::string_view digits = text.substr(at + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        at += 3;
        continue;
      }
    }
    out += text[at];
  }
  return out;
}

bool lists_word(std::string_view list, std::string_view word) {
  for (const std::string& item : common::text::split(std::string(list), ",")) {
    if (item == word) return true;
  }
  return false;
}

// The folder of this program's own cgroup in the cgroup v2 hierarchy (`v2`) or in the v1
// hierarchy of `controller`, from the mount table and the cgroup file of <proc_root>/self;
// nothing when the machine has no such hierarchy mounted.
std::optional<fs::path> own_cgroup_folder(const fs::path& proc_root, bool v2, std::string_view controller) {
  const auto memberships = proc_info::read_proc_file(proc_root / "self" / "cgroup", 1u << 16);
  const auto mounts = proc_info::read_proc_file(proc_root / "self" / "mountinfo", 1u << 20);
  if (!memberships || !mounts) return std::nullopt;
  std::optional<std::string> path;
  for (const std::string& line : common::text::split(*memberships, "\n")) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const bool unified = line.substr(0, first) == "0" && controllers.empty();
    if (v2 ? unified : lists_word(controllers, controller)) path = line.substr(second + 1);
  }
  if (!path || !path->starts_with("/")) return std::nullopt;
  for (const std::string& line : common::text::split(*mounts, "\n")) {
    const std::vector<std::string> fields = common::text::split(line, " ");
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string& type = *(dash + 1);
    const std::string& options = *(dash + 3);
    if (v2 ? type != "cgroup2" : (type != "cgroup" || !lists_word(options, controller))) continue;
    const std::string root = unescape_mount_path(fields[3]);
    const fs::path mount_point = unescape_mount_path(fields[4]);
    if (root == "/") return mount_point / path->substr(1);
    if (*path == root || path->starts_with(root + "/")) return mount_point / path->substr(root.size() + 1);
  }
  return std::nullopt;
}

// The whole text behind a cgroup file's descriptor, read from its start.
Expected<std::string> read_whole(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error{hold_error_text(errno)};
    }
    if (got == 0 || text.size() >= kListingCap) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

bool write_text(int fd, std::string_view text, int& error) {
  for (;;) {
    if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) return true;
    if (errno != EINTR) {
      error = errno;
      return false;
    }
  }
}

// One hold count per process, with the start time that names it.
struct Counted {
  std::uint64_t start_time = 0;
  int count = 0;
};

// The name of this program's run cgroups (kFolderPrefix); nothing when its start time cannot be
// read.
std::optional<std::string> hold_name(const fs::path& proc_root) {
  const auto self = proc_info::read_proc_stat(proc_root, ::getpid());
  if (!self) return std::nullopt;
  return std::string(kFolderPrefix) + std::to_string(::getpid()) + std::string(kStartMark) +
         std::to_string(self->start_time);
}

class CgroupHold final : public TreeHold {
 public:
  // Makes the run's cgroup beside this program's own; nothing (with `why`) when it may not.
  static std::unique_ptr<CgroupHold> make(bool v2, const fs::path& proc_root, std::string& why) {
    const std::optional<fs::path> own = own_cgroup_folder(proc_root, v2, "freezer");
    if (!own) {
      why = v2 ? "no cgroup v2 hierarchy" : "no cgroup freezer";
      return nullptr;
    }
    remove_stale(*own, v2, proc_root);
    std::unique_ptr<CgroupHold> hold(new CgroupHold(v2, proc_root));
    const std::optional<std::string> name = hold_name(proc_root);
    if (!name) {
      why = "cannot read this program's own start time";
      return nullptr;
    }
    static std::atomic<std::uint64_t> made{0};
    for (int tries = 0; tries < 100 && hold->folder_.empty(); ++tries) {
      const fs::path folder = *own / (*name + "-" + std::to_string(made.fetch_add(1)));
      if (::mkdir(folder.c_str(), 0700) == 0) {
        hold->folder_ = folder;
      } else if (errno != EEXIST) {
        why = "cannot make a cgroup in " + own->string() + ": " + hold_error_text(errno);
        return nullptr;
      }
    }
    if (hold->folder_.empty()) {
      why = "cannot make a cgroup in " + own->string();
      return nullptr;
    }
    const auto open_file = [&](const char* name, int flags) {
      return ::open((hold->folder_ / name).c_str(), flags | O_CLOEXEC);
    };
    hold->folder_fd_ = ::open(hold->folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    hold->procs_ = open_file("cgroup.procs", O_WRONLY);
    // Its threads rather than its processes: a process whose main thread has ended is listed by
    // no process number (cgroup v2), while its threads that run on are.
    hold->listing_ = open_file(v2 ? "cgroup.threads" : "tasks", O_RDONLY);
    hold->freeze_ = open_file(v2 ? "cgroup.freeze" : "freezer.state", O_RDWR);
    hold->state_ = v2 ? open_file("cgroup.events", O_RDONLY) : ::fcntl(hold->freeze_, F_DUPFD_CLOEXEC, 3);
    if (v2) hold->kill_ = open_file("cgroup.kill", O_WRONLY);  // since Linux 5.14
    // Processes move from this program's cgroup into the new one: the writer needs the old
    // one's list too (a delegated cgroup v2 grants it; a cgroup of someone else's does not).
    hold->home_procs_ = ::open((*own / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (hold->folder_fd_ < 0 || hold->procs_ < 0 || hold->listing_ < 0 || hold->freeze_ < 0 || hold->state_ < 0 ||
        hold->home_procs_ < 0) {
      why = "cannot use the cgroup " + hold->folder_.string() + ": " + hold_error_text(errno);
      return nullptr;
    }
    hold->make_memory_cgroup(proc_root);
    // Should this program end while the cgroup holds the agent frozen (a SIGKILL, which nothing
    // in it can take), the keeper kills what it holds: nothing stays frozen for ever.
    auto keeper = HoldKeeper::start(KeptCgroup{v2, hold->folder_fd_, hold->freeze_, hold->kill_, hold->memory_folder_},
                                    hold->folder_, proc_root);
    if (!keeper) {
      why = keeper.error();
      return nullptr;
    }
    hold->keeper_ = std::move(*keeper);
    return hold;
  }

  ~CgroupHold() override {
    if (!folder_.empty()) {
      thaw();
      // What is left (processes that outlived the run's stop) goes back where it came from, so
      // the folder can go; killed processes leave it as they finish ending. So do the cgroups the
      // agent made below it, and what they hold, the deepest first.
      const BelowSweep below{.v2 = v2_, .move_to = home_procs_, .thaw = true, .remove = true};
      for (int tries = 0; tries < 200; ++tries) {
        static_cast<void>(sweep_below(folder_fd_, below));
        if (::rmdir(folder_.c_str()) == 0 || errno != EBUSY) break;
        if (const auto listed = listed_anyhow(); listed && home_procs_ >= 0) {
          for (const std::string& pid : common::text::split(*listed, "\n")) {
            int ignored = 0;
            if (!pid.empty()) static_cast<void>(write_text(home_procs_, pid, ignored));
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!memory_folder_.empty()) remove_memory_cgroup();
    for (const int fd :
         {folder_fd_, procs_, listing_, freeze_, state_, kill_, home_procs_, memory_fd_, memory_home_procs_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  HoldMeans means() const override { return v2_ ? HoldMeans::kCgroup2 : HoldMeans::kFreezer; }
  int cgroup_folder() const override { return folder_fd_; }
  int memory_cgroup_folder() const override {
    if (!counts_memory_) return -1;
    return memory_folder_.empty() ? folder_fd_ : memory_fd_;
  }

  Expected<void> hold(const std::vector<FrozenProcess>& members, HoldDeadline until) override {
    const std::lock_guard lock(mutex_);
    // A hold that would outlive this program frozen is none.
    if (const auto unable = keeper_->unable()) return Error{"cannot hold the agent: " + *unable};
    for (const FrozenProcess& member : members) {
      const auto entry = living(proc_root_, member.pid, member.start_time);
      if (!entry) continue;
      auto found = held_.find(member.pid);
      if (found != held_.end() && found->second.start_time != member.start_time) {
        held_.erase(found);
        found = held_.end();
      }
      if (found == held_.end()) {
        int error = 0;
        if (!write_text(procs_, std::to_string(member.pid), error)) {
          if (error == ESRCH) continue;
          return Error{"cannot hold " + process_text(member.pid) + ": " + hold_error_text(error)};
        }
        found = held_.emplace(member.pid, Counted{member.start_time, 0}).first;
      }
      ++found->second.count;
    }
    if (held_.empty()) return {};
    int error = 0;
    if (!write_text(freeze_, v2_ ? "1" : "FROZEN", error)) {
      return Error{"cannot freeze the cgroup " + folder_.string() + ": " + hold_error_text(error)};
    }
    frozen_ = true;
    // Processes that joined a frozen cgroup freeze too, but not at once: each as it next runs
    // or wakes, which none can refuse, so the wait is the longest a loaded machine may take.
    return wait_frozen(std::min(until, std::chrono::steady_clock::now() + kLongestTakeEffect));
  }

  std::optional<std::string> broken(const std::vector<FrozenProcess>& members) override {
    const std::lock_guard lock(mutex_);
    if (held_.empty()) return std::nullopt;
    // Without its keeper, a SIGKILL of this program would leave the tree frozen for good.
    if (const auto unable = keeper_->unable()) return *unable;
    const Expected<bool> now = is_frozen();
    if (!now) return "cannot read the state of the cgroup " + folder_.string() + ": " + now.error();
    if (!*now) return "the cgroup " + folder_.string() + " no longer freezes the agent";
    const Expected<std::string> listed = read_listing();
    if (!listed) return "cannot list the cgroup " + folder_.string() + ": " + listed.error();
    std::set<pid_t> inside;
    for (const std::string& line : common::text::split(*listed, "\n")) {
      if (const auto pid = proc_info::parse_int(line)) inside.insert(static_cast<pid_t>(*pid));
    }
    for (const FrozenProcess& member : members) {
      const auto found = held_.find(member.pid);
      if (found == held_.end() || found->second.start_time != member.start_time) continue;
      if (!inside.contains(member.pid) && living(proc_root_, member.pid, member.start_time) &&
          !threads_inside(member.pid, inside)) {
        return process_text(member.pid) + " left the cgroup that holds the agent";
      }
    }
    return std::nullopt;
  }

  void release(const std::vector<FrozenProcess>& members) override {
    const std::lock_guard lock(mutex_);
    for (const FrozenProcess& member : members) {
      const auto found = held_.find(member.pid);
      if (found == held_.end() || found->second.start_time != member.start_time) continue;
      if (--found->second.count <= 0) held_.erase(found);
    }
    // The processes stay in the cgroup: the next hold takes them, and what they start since.
    if (held_.empty()) thaw();
  }

  void kill_held() override {
    const std::lock_guard lock(mutex_);
    held_.clear();
    int error = 0;
    // Everything of the run is in the cgroup, frozen or not: the kernel kills all of it at once.
    if (kill_ >= 0 && write_text(kill_, "1", error)) {
      thaw();
      return;
    }
    // Elsewhere (the v1 freezer, or a kernel before 5.14) each process is killed by its number,
    // the cgroup frozen first, held or not: a frozen process neither forks nor ends (its number
    // handed on) before it is killed.
    if (!frozen_) {
      // A cgroup that cannot be frozen is killed by no number, which may be handed on meanwhile:
      // the caller's own end of the run (a kill of each process as it is found) takes them.
      if (!write_text(freeze_, v2_ ? "1" : "FROZEN", error)) return;
      frozen_ = true;
    }
    // One that has not frozen once the kill has waited for it sleeps in the kernel where no
    // freeze reaches it (it runs no more than a frozen one) and is killed all the same.
    static_cast<void>(wait_frozen(std::chrono::steady_clock::now() + kTakeEffect));
    if (const auto listed = listed_anyhow()) {
      for (const std::string& line : common::text::split(*listed, "\n")) {
        if (const auto pid = proc_info::parse_int(line); pid && *pid > 1) ::kill(static_cast<pid_t>(*pid), SIGKILL);
      }
    }
    // The freeze holds the cgroups below too, which the run's own list does not show; one frozen
    // itself would keep what it holds from ending once this one thaws.
    static_cast<void>(sweep_below(folder_fd_, BelowSweep{.v2 = v2_, .kill = true, .thaw = true}));
    // Killed while frozen, they die as they thaw, without running again.
    thaw();
  }

 private:
  CgroupHold(bool v2, fs::path proc_root) : v2_(v2), proc_root_(std::move(proc_root)) {}

  // The run's memory is counted where the kernel accounts it to a cgroup of the run's own: its
  // cgroup's, where that keeps an account (cgroup v2 with the memory controller given to it, a
  // freezer mounted with the memory controller), else one made for the run in the hierarchy of
  // the v1 memory controller, beside this program's own, which the run's first process joins
  // before its program runs (start_inside). Made as root alone; where none may be made the run's
  // memory is read process by process. The kernel counts network socket buffers in that
  // hierarchy only once a cgroup's limit of them is set: it is set to none.
  void make_memory_cgroup(const fs::path& proc_root) {
    if (::faccessat(folder_fd_, v2_ ? "memory.current" : "memory.usage_in_bytes", F_OK, 0) == 0) {
      counts_memory_ = true;
      return;
    }
    const std::optional<fs::path> own = own_cgroup_folder(proc_root, false, "memory");
    if (!own) return;
    remove_stale(*own, false, proc_root);
    // Named as the hold's own folder, which no other hold's name is.
    const fs::path made = *own / folder_.filename();
    if (::mkdir(made.c_str(), 0700) != 0) return;
    memory_fd_ = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    memory_home_procs_ = ::open((*own / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (memory_fd_ < 0 || memory_home_procs_ < 0 || ::faccessat(memory_fd_, "cgroup.procs", W_OK, 0) != 0) {
      for (int* fd : {&memory_fd_, &memory_home_procs_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
      }
      ::rmdir(made.c_str());
      return;
    }
    memory_folder_ = made;
    counts_memory_ = true;
    if (const int sockets = ::openat(memory_fd_, "memory.kmem.tcp.limit_in_bytes", O_WRONLY | O_CLOEXEC);
        sockets >= 0) {
      int ignored = 0;
      static_cast<void>(write_text(sockets, "-1", ignored));
      ::close(sockets);
    }
  }

  // What is left in the memory cgroup (processes that outlived the run's stop, or left its
  // cgroup), and in cgroups made below it (as root the agent may make them), goes back to this
  // program's, so that the folders can go, the deepest first.
  void remove_memory_cgroup() {
    const BelowSweep below{.v2 = false, .move_to = memory_home_procs_, .remove = true};
    for (int tries = 0; tries < 200; ++tries) {
      static_cast<void>(sweep_below(memory_fd_, below));
      if (::rmdir(memory_folder_.c_str()) == 0 || errno != EBUSY) return;
      static_cast<void>(act_on_listed(memory_fd_, below));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Whether the program that made the run's cgroup `name` has gone; false for a name of no run's
  // cgroup, and for one whose program may still be running.
  static bool owner_gone(std::string_view name, const fs::path& proc_root) {
    if (!name.starts_with(kFolderPrefix)) return false;
    name.remove_prefix(kFolderPrefix.size());
    const std::string_view number = name.substr(0, name.find('-'));
    const auto pid = proc_info::parse_int(number);
    if (!pid || *pid <= 0 || std::to_string(*pid) != number) return false;
    name.remove_prefix(number.size());
    if (!name.starts_with(kStartMark)) {
      // Named by its pid alone: gone only once no process has that number.
      std::error_code unread;
      return !fs::exists(proc_root / std::to_string(*pid), unread) && !unread;
    }
    name.remove_prefix(kStartMark.size());
    const auto start = proc_info::parse_int64(name.substr(0, name.find('-')));
    if (!start) return false;
    const auto entry = proc_info::read_proc_stat(proc_root, static_cast<pid_t>(*pid));
    if (entry) return entry->ended() || entry->start_time != static_cast<std::uint64_t>(*start);
    std::error_code unread;
    return !fs::exists(proc_root / std::to_string(*pid), unread) && !unread;
  }

 public:
  // The cgroups of runs beside `parent`'s whose program no longer runs (killed before it could
  // remove them): an empty one goes, with the empty ones the agent made below it; one that still
  // holds processes stays.
  static void remove_stale(const fs::path& parent, bool v2, const fs::path& proc_root) {
    const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    std::error_code error;
    for (fs::directory_iterator entry(parent, error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      if (!owner_gone(name, proc_root)) continue;
      const int stale = open_cgroup_below(folder, name.c_str());
      if (stale < 0) continue;
      static_cast<void>(sweep_below(stale, BelowSweep{.v2 = v2, .remove = true}));
      ::close(stale);
      ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
    ::close(folder);
  }

 private:
  // The cgroup's threads as they are now. The v1 hierarchy keeps the list it made for one open
  // file for as long as that file is read again and again (a process that joined since missing,
  // one long gone still there): it is read through a file opened for this reading alone (an
  // error when none may be opened: a hold that cannot be looked at is none). What kills or lets
  // go of what is left falls back on the file opened with the hold (listed_anyhow).
  Expected<std::string> read_listing() const {
    if (v2_) return read_whole(listing_);
    const int fresh = ::open((folder_ / "tasks").c_str(), O_RDONLY | O_CLOEXEC);
    if (fresh < 0) return Error{"cannot open its list of threads: " + hold_error_text(errno)};
    Expected<std::string> listed = read_whole(fresh);
    ::close(fresh);
    return listed;
  }

  Expected<std::string> listed_anyhow() const {
    Expected<std::string> listed = read_listing();
    return listed ? std::move(listed) : read_whole(listing_);
  }

  // Whether a thread of `pid` is listed: a process whose main thread has ended is in the cgroup
  // by the threads that run on.
  bool threads_inside(pid_t pid, const std::set<pid_t>& inside) const {
    const Expected<std::vector<pid_t>> threads = threads_of(proc_root_, pid);
    return threads &&
           std::any_of(threads->begin(), threads->end(), [&](pid_t thread) { return inside.contains(thread); });
  }

  // The threads of the cgroup that may not have frozen, each with its state and the kernel
  // function it waits in (": process 12 (state D, in kernel_clone)"); empty when there are none.
  // A thread parked by a freeze, or stopped and then frozen (shown as waiting in the kernel), is
  // left out.
  std::string unfrozen_text() const {
    const Expected<std::string> listed = listed_anyhow();
    if (!listed) return std::string();
    std::vector<std::string> named;
    std::size_t more = 0;
    for (const std::string& line : common::text::split(*listed, "\n")) {
      const auto number = proc_info::parse_int(line);
      if (!number || *number <= 0) continue;
      const auto thread = static_cast<pid_t>(*number);
      const auto entry = thread_entry(proc_root_, thread, thread);
      if (!entry || entry->ended()) continue;
      const fs::path folder = proc_root_ / std::to_string(thread) / "task" / std::to_string(thread);
      const Expected<std::string> read = proc_info::read_proc_file(folder / "wchan", 256);
      std::string waits = read ? std::string(common::text::strip(*read)) : std::string();
      if (waits == "0") waits.clear();
      if (waits == "__refrigerator" || waits == "do_freezer_trap" ||
          (entry->state == 'D' && waits == "do_signal_stop")) {
        continue;
      }
      if (named.size() == kUnfrozenNamed) {
        ++more;
        continue;
      }
      const Expected<std::string> status = proc_info::read_proc_file(folder / "status", 8192);
      const auto process =
          static_cast<pid_t>(status ? proc_info::parse_status_number(*status, "Tgid:").value_or(thread) : thread);
      named.push_back((thread == process ? process_text(thread)
                                         : "thread " + std::to_string(thread) + " of " + process_text(process)) +
                      " (state " + std::string(1, entry->state) + (waits.empty() ? "" : ", in " + waits) + ")");
    }
    if (named.empty()) return std::string();
    return ": " + common::text::join(named, ", ") + (more > 0 ? " and " + std::to_string(more) + " more" : "");
  }

  // Waits for the freeze asked last to take, until `until` at the latest; an error names what
  // has not frozen by then.
  Expected<void> wait_frozen(HoldDeadline until) {
    auto asked = std::chrono::steady_clock::now();
    for (;;) {
      const Expected<bool> now = is_frozen();
      if (!now) return Error{"cannot read the state of the cgroup " + folder_.string() + ": " + now.error()};
      if (*now) return {};
      const auto at = std::chrono::steady_clock::now();
      if (at >= until) return Error{"the cgroup " + folder_.string() + " does not freeze" + unfrozen_text()};
      // The v1 freezer asks each process to freeze once, as the state is written. One it finds
      // waiting for a processor just then is only nudged, and a wait that no signal ends takes
      // it back to sleep unfrozen: a vfork parent, which the move into the cgroup wakes for an
      // instant, on a busy machine. The state stays FREEZING until it is written again.
      if (!v2_ && at - asked >= kAskAgain) {
        int error = 0;
        if (!write_text(freeze_, "FROZEN", error)) {
          return Error{"cannot freeze the cgroup " + folder_.string() + ": " + hold_error_text(error)};
        }
        asked = at;
      }
      std::this_thread::sleep_for(kRecheck);
    }
  }

  Expected<bool> is_frozen() const {
    const Expected<std::string> text = read_whole(state_);
    if (!text) return text.take_error();
    if (!v2_) return common::text::strip(*text) == "FROZEN";
    for (const std::string& line : common::text::split(*text, "\n")) {
      if (line == "frozen 1") return true;
    }
    return false;
  }

  void thaw() {
    if (!frozen_) return;
    int error = 0;
    static_cast<void>(write_text(freeze_, v2_ ? "0" : "THAWED", error));
    frozen_ = false;
  }

  bool v2_;
  fs::path proc_root_;
  fs::path folder_;
  int folder_fd_ = -1;
  int procs_ = -1;
  int listing_ = -1;
  int freeze_ = -1;
  int state_ = -1;
  int kill_ = -1;
  int home_procs_ = -1;
  // The cgroup made to count the run's memory, where its own does not (none: its own, or none).
  fs::path memory_folder_;
  int memory_fd_ = -1;
  int memory_home_procs_ = -1;
  bool counts_memory_ = false;
  std::mutex mutex_;
  std::map<pid_t, Counted> held_;
  bool frozen_ = false;
  // Let go once the folder is gone (or left to it).
  std::unique_ptr<HoldKeeper> keeper_;
};

// ---- A ptrace stop -------------------------------------------------------------------------

// One held process: its threads as the tracer seized them.
struct Traced {
  std::uint64_t start_time = 0;
  int count = 0;
  std::vector<pid_t> threads;
  // Threads left unseized because each waits in vfork for a child the hold holds: such a thread
  // runs nothing before that child execs or ends, which the child's hold keeps it from doing
  // (a thread seized in that wait could not be let go before it ended).
  std::vector<pid_t> in_vfork;
};

// How deep a chain of vforks (a vfork child that itself vforked) a hold follows.
constexpr int kVforkDepth = 8;

// Whether the processes `one` and `other` share one address space (a vfork parent and its
// child before the child execs); false when the system cannot tell.
bool share_memory(pid_t one, pid_t other) {
  return ::syscall(SYS_kcmp, one, other, KCMP_VM, 0, 0) == 0;
}

class PtraceHold final : public TreeHold {
 public:
  explicit PtraceHold(fs::path proc_root) : proc_root_(std::move(proc_root)) {
    try {
      tracer_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
    } catch (const std::system_error& error) {
      failure_ = std::string("cannot start the thread that holds the agent: ") + error.what();
    }
  }

  ~PtraceHold() override {
    if (!tracer_.joinable()) return;
    // Detached before the tracer ends: a tracee still traced then would be killed with it.
    on_tracer([this] {
      for (auto& [pid, traced] : traced_) detach(pid, traced);
      traced_.clear();
    });
    tracer_.request_stop();
    wake_.notify_all();
    tracer_.join();
  }

  HoldMeans means() const override { return HoldMeans::kPtrace; }

  Expected<void> hold(const std::vector<FrozenProcess>& members, HoldDeadline until) override {
    if (failure_) return Error{*failure_};
    Expected<void> result;
    on_tracer([&] { result = hold_now(members, until); });
    return result;
  }

  std::optional<std::string> broken(const std::vector<FrozenProcess>& members) override {
    if (failure_) return std::nullopt;
    std::optional<std::string> why;
    on_tracer([&] { why = broken_now(members); });
    return why;
  }

  void release(const std::vector<FrozenProcess>& members) override {
    if (failure_) return;
    on_tracer([&] {
      for (const FrozenProcess& member : members) {
        const auto found = traced_.find(member.pid);
        if (found == traced_.end() || found->second.start_time != member.start_time) continue;
        if (--found->second.count > 0) continue;
        detach(found->first, found->second);
        traced_.erase(found);
      }
    });
  }

  void kill_held() override {
    if (failure_) return;
    on_tracer([this] {
      for (const auto& [pid, traced] : traced_) kill_if_same(proc_root_, pid, traced.start_time);
      for (auto& [pid, traced] : traced_) let_dead_go(pid, traced, kTakeEffect);
      traced_.clear();
    });
  }

 private:
  // Work for the tracer thread, without an allocation: what it calls and on what.
  struct Work {
    void (*call)(void*) = nullptr;
    void* data = nullptr;
  };

  // Runs `work` on the tracer thread (every ptrace request for a tracee must come from the
  // thread that traces it) and waits for it; callers take turns.
  template <class F>
  void on_tracer(F&& work) {
    const std::lock_guard turn(turn_);
    std::unique_lock lock(mutex_);
    pending_ = Work{[](void* data) { (*static_cast<std::remove_reference_t<F>*>(data))(); }, &work};
    done_ = false;
    wake_.notify_all();
    wake_.wait(lock, [this] { return done_; });
  }

  void serve(const std::stop_token& stop) {
    // Signals are for the threads that wait for them.
    sigset_t signals;
    sigfillset(&signals);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&signals, fault);
    common::change_signal_mask(SIG_BLOCK, signals, nullptr);
    self_ = static_cast<pid_t>(::syscall(SYS_gettid));
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return pending_.call != nullptr || stop.stop_requested(); });
      if (pending_.call != nullptr) {
        const Work work = std::exchange(pending_, Work{});
        lock.unlock();
        work.call(work.data);
        lock.lock();
        done_ = true;
        wake_.notify_all();
        continue;
      }
      return;
    }
  }

  Expected<void> hold_now(const std::vector<FrozenProcess>& members, HoldDeadline until) {
    std::vector<pid_t> taken;
    for (const FrozenProcess& member : members) {
      if (!living(proc_root_, member.pid, member.start_time)) continue;
      auto found = traced_.find(member.pid);
      if (found != traced_.end() && found->second.start_time != member.start_time) {
        traced_.erase(found);
        found = traced_.end();
      }
      if (found == traced_.end()) found = traced_.emplace(member.pid, Traced{member.start_time, 0, {}, {}}).first;
      ++found->second.count;
      if (auto seized = seize_threads(member.pid, found->second, members); !seized) return seized;
      taken.push_back(member.pid);
    }
    // A stopped thread takes the trace's stop at once; one in the kernel's uninterruptible sleep
    // when it wakes, before it runs any code of its own.
    const auto asked = std::chrono::steady_clock::now();
    if (until == HoldDeadline::max()) until = asked + kLongestTakeEffect;
    for (const pid_t pid : taken) {
      for (const pid_t thread : traced_.at(pid).threads) {
        if (auto stopped = wait_stopped(pid, thread, asked, until); !stopped) return stopped;
      }
    }
    // Once their children are held, the threads waiting for them in vfork are held too.
    for (const pid_t pid : taken) {
      Traced& traced = traced_.at(pid);
      for (const pid_t thread : std::vector<pid_t>(traced.in_vfork)) {
        for (;;) {
          const auto entry = thread_entry(proc_root_, pid, thread);
          if (!entry || entry->ended()) {
            std::erase(traced.in_vfork, thread);
            break;
          }
          if (held_in_vfork(pid, *entry, kVforkDepth)) break;
          if (entry->state != 'D') {
            // Its child let it go before it was held: the thread is held as any other.
            std::erase(traced.in_vfork, thread);
            if (!seize(pid, thread, traced))
              return Error{"cannot hold " + process_text(pid) + ": " + hold_error_text(errno)};
            if (auto stopped = wait_stopped(pid, thread, std::chrono::steady_clock::now(), until); !stopped) {
              return stopped;
            }
            break;
          }
          if (std::chrono::steady_clock::now() >= until) {
            return Error{"cannot hold " + process_text(pid) + ": it does not stop"};
          }
          std::this_thread::sleep_for(kRecheck);
        }
      }
    }
    return {};
  }

  // Waits for `thread` of `pid`, asked to stop at `asked`, to take the trace's stop (or end).
  // One that is runnable is on its way: it takes the stop as soon as it runs, however long a
  // loaded machine keeps it waiting for a processor (or busy in the kernel), and is waited for
  // until `until`. One asleep in the kernel takes it only once the kernel wakes it, which no
  // signal may hasten: that is waited for as long as a stop may take to take effect at all.
  Expected<void> wait_stopped(pid_t pid, pid_t thread, std::chrono::steady_clock::time_point asked,
                              HoldDeadline until) {
    for (;;) {
      const auto entry = thread_entry(proc_root_, pid, thread);
      if (!entry || entry->ended() || entry->state == 't') return {};
      const auto now = std::chrono::steady_clock::now();
      const bool on_its_way = entry->state == 'R';
      if (now >= until || (!on_its_way && now - asked >= kLongestTakeEffect)) {
        return Error{"cannot hold " + process_text(pid) + ": it does not stop"};
      }
      std::this_thread::sleep_for(kRecheck);
    }
  }

  // Seizes `thread` of `pid` and asks it to stop; false (errno set) when it may not be.
  bool seize(pid_t pid, pid_t thread, Traced& traced) {
    // Killed with this thread should it end holding them: nothing held runs on unwatched.
    if (::ptrace(PTRACE_SEIZE, thread, nullptr, reinterpret_cast<void*>(PTRACE_O_EXITKILL)) != 0) {
      const int error = errno;
      // One on its way out cannot be traced any more, and runs nothing more: left out, as one
      // that ended is.
      if (error == EPERM) {
        const auto entry = thread_entry(proc_root_, pid, thread);
        if (!entry || entry->ended() || entry->exiting()) return true;
      }
      if (error != ESRCH && tracer_of(proc_root_, pid, thread) != self_) {
        errno = error;
        return false;
      }
      if (error == ESRCH) return true;  // ended meanwhile
    }
    // Asked to stop even when this thread traced it already (a hold let go of while it ran
    // leaves it traced): a thread that is never asked never stops. One that is stopped already
    // stays so.
    ::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr);
    traced.threads.push_back(thread);
    return true;
  }

  // Seizes every thread of `pid` not seized yet, again until a listing finds none new. A thread
  // waiting in vfork for a child among `members` is left to be held through that child.
  Expected<void> seize_threads(pid_t pid, Traced& traced, const std::vector<FrozenProcess>& members) {
    for (int round = 0; round < kThreadRounds; ++round) {
      const Expected<std::vector<pid_t>> threads = threads_of(proc_root_, pid);
      if (!threads) return threads.take_error();
      bool fresh = false;
      for (const pid_t thread : *threads) {
        if (std::find(traced.threads.begin(), traced.threads.end(), thread) != traced.threads.end() ||
            std::find(traced.in_vfork.begin(), traced.in_vfork.end(), thread) != traced.in_vfork.end()) {
          continue;
        }
        // A thread that has ended (a main thread that ended while the others run on) runs nothing
        // and cannot be traced.
        if (const auto entry = thread_entry(proc_root_, pid, thread); !entry || entry->ended()) continue;
        fresh = true;
        if (in_vfork_for(pid, thread, members)) {
          traced.in_vfork.push_back(thread);
        } else if (!seize(pid, thread, traced)) {
          return Error{"cannot hold " + process_text(pid) + ": " + hold_error_text(errno)};
        }
      }
      if (!fresh) {
        // The number may have been handed on while its threads were listed.
        if (!living(proc_root_, pid, traced.start_time)) {
          traced.threads.clear();
          traced.in_vfork.clear();
        }
        return {};
      }
    }
    return Error{"cannot hold " + process_text(pid) + ": its threads keep multiplying"};
  }

  // Whether `thread` of `pid` sleeps where a vfork parent waits, with a child among `members`
  // that shares its memory.
  bool in_vfork_for(pid_t pid, pid_t thread, const std::vector<FrozenProcess>& members) const {
    const auto entry = thread_entry(proc_root_, pid, thread);
    if (!entry || entry->state != 'D') return false;
    return std::any_of(members.begin(), members.end(), [&](const FrozenProcess& member) {
      const auto child = member.pid == pid ? std::nullopt : living(proc_root_, member.pid, member.start_time);
      return child && child->parent == pid && share_memory(pid, member.pid);
    });
  }

  // Whether the thread of `pid` that `entry` shows waits in vfork for a child this hold holds
  // (stopped, or itself waiting so for a child of its own, `depth` deep at most): it cannot run
  // before that child is let go.
  bool held_in_vfork(pid_t pid, const ProcessEntry& entry, int depth) const {
    if (entry.state != 'D' || depth <= 0) return false;
    for (const auto& [child, traced] : traced_) {
      if (child == pid || (traced.threads.empty() && traced.in_vfork.empty())) continue;
      const auto process = living(proc_root_, child, traced.start_time);
      if (!process || process->parent != pid || !share_memory(pid, child)) continue;
      const auto held = [&](pid_t thread) {
        const auto now = thread_entry(proc_root_, child, thread);
        return !now || now->ended() || now->state == 't';
      };
      const auto waits = [&](pid_t thread) {
        const auto now = thread_entry(proc_root_, child, thread);
        return !now || now->ended() || held_in_vfork(child, *now, depth - 1);
      };
      if (std::all_of(traced.threads.begin(), traced.threads.end(), held) &&
          std::all_of(traced.in_vfork.begin(), traced.in_vfork.end(), waits)) {
        return true;
      }
    }
    return false;
  }

  std::optional<std::string> broken_now(const std::vector<FrozenProcess>& members) {
    for (const FrozenProcess& member : members) {
      const auto found = traced_.find(member.pid);
      if (found == traced_.end() || found->second.start_time != member.start_time) continue;
      Traced& traced = found->second;
      const auto entry = proc_info::read_proc_stat(proc_root_, member.pid);
      if (!entry || entry->start_time != member.start_time || entry->ended()) {
        let_dead_go(member.pid, traced, std::chrono::milliseconds(0));
        continue;
      }
      if (proc_info::dying(*entry, proc_root_)) continue;
      const Expected<std::vector<pid_t>> threads = threads_of(proc_root_, member.pid);
      if (!threads) return threads.error();
      for (const pid_t thread : *threads) {
        const auto now = thread_entry(proc_root_, member.pid, thread);
        if (!now || now->ended()) continue;
        const bool seized = std::find(traced.threads.begin(), traced.threads.end(), thread) != traced.threads.end();
        if (seized && now->state == 't') continue;
        const bool in_vfork =
            std::find(traced.in_vfork.begin(), traced.in_vfork.end(), thread) != traced.in_vfork.end();
        if (in_vfork && held_in_vfork(member.pid, *now, kVforkDepth)) continue;
        return process_text(member.pid) + " ran while the agent was held";
      }
    }
    return std::nullopt;
  }

  void detach(pid_t pid, Traced& traced) {
    for (const pid_t thread : traced.threads) {
      if (::ptrace(PTRACE_DETACH, thread, nullptr, nullptr) == 0 || errno != ESRCH) continue;
    }
    // Threads that ended while traced wait for their tracer to let them go.
    let_dead_go(pid, traced, std::chrono::milliseconds(0));
  }

  // Lets the threads of `pid` that ended while traced go to their parent (the tracer's wait
  // passes them on), waiting up to `patience` for those killed but not ended yet. The first
  // thread of a child of this program is left to the wait that reaps that child.
  void let_dead_go(pid_t pid, Traced& traced, std::chrono::milliseconds patience) {
    const auto entry = proc_info::read_proc_stat(proc_root_, pid);
    const bool own_child = entry && entry->parent == ::getpid();
    const auto until = std::chrono::steady_clock::now() + patience;
    std::vector<pid_t> left = traced.threads;
    // The other threads before the first: it cannot be passed on while they are there.
    std::stable_partition(left.begin(), left.end(), [pid](pid_t thread) { return thread != pid; });
    while (!left.empty()) {
      std::erase_if(left, [&](pid_t thread) {
        if (thread == pid && own_child) return true;
        siginfo_t info{};
        const int got = ::waitid(P_PID, static_cast<id_t>(thread), &info, WEXITED | WNOHANG | __WALL);
        if (got < 0) return errno != EINTR;  // not ours to wait for (any more)
        return info.si_pid == thread &&
               (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
      });
      if (left.empty() || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(kRecheck);
    }
    traced.threads = left;
  }

  fs::path proc_root_;
  std::optional<std::string> failure_;
  std::map<pid_t, Traced> traced_;  // touched by the tracer thread only
  pid_t self_ = 0;
  std::mutex turn_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Work pending_;
  bool done_ = false;
  std::jthread tracer_;
};

// A hold that could not be made as asked.
class FailedHold final : public TreeHold {
 public:
  FailedHold(HoldMeans means, std::string why) : means_(means), why_(std::move(why)) {}
  HoldMeans means() const override { return means_; }
  Expected<void> hold(const std::vector<FrozenProcess>&, HoldDeadline) override { return Error{why_}; }
  std::optional<std::string> broken(const std::vector<FrozenProcess>&) override { return std::nullopt; }
  void release(const std::vector<FrozenProcess>&) override {}
  void kill_held() override {}

 private:
  HoldMeans means_;
  std::string why_;
};

}  // namespace

std::optional<HoldMeans> hold_means_from(std::string_view word) {
  for (const HoldMeans means : {HoldMeans::kAny, HoldMeans::kCgroup2, HoldMeans::kFreezer, HoldMeans::kPtrace}) {
    if (word == to_string(means)) return means;
  }
  return std::nullopt;
}

std::string_view to_string(HoldMeans means) {
  switch (means) {
    case HoldMeans::kAny:
      return "any";
    case HoldMeans::kCgroup2:
      return "cgroup2";
    case HoldMeans::kFreezer:
      return "freezer";
    case HoldMeans::kPtrace:
      return "ptrace";
  }
  return "any";
}

Expected<void> OwnTreesHold::hold() {
  release();
  // What this program started, as it stands at each pass: every child of ours (a child of our own
  // process group is the host program's, which the signal rule keeps out, with its tree).
  const pid_t own_group = ::getpgrp();
  std::optional<std::string> unreadable;
  const RunRoots roots = [&] {
    std::vector<FrozenProcess> found;
    const Expected<std::vector<pid_t>> children = own_children(proc_root_);
    if (!children) {
      unreadable = children.error();
      return found;
    }
    for (const pid_t child : *children) {
      const auto entry = proc_info::read_proc_stat(proc_root_, child);
      // A keeper that came back to us holds nothing of ours: it frees a hold should we end.
      if (entry && !entry->ended() && entry->group != own_group && !kept_out_of_runs(child, entry->start_time)) {
        found.push_back({child, entry->start_time});
      }
    }
    return found;
  };
  const auto until = std::chrono::steady_clock::now() + kGrowthLimit;
  for (;;) {
    const Expected<std::vector<FrozenProcess>> joined = freeze_run_joiners(roots, frozen_, proc_root_);
    if (unreadable) return Error{"cannot list the processes of this program: " + *unreadable};
    if (!joined) return joined.take_error();
    if (joined->empty()) return {};
    frozen_.insert(frozen_.end(), joined->begin(), joined->end());
    if (Expected<void> held = hold_.hold(*joined); !held) return held;
    if (std::chrono::steady_clock::now() >= until) {
      return Error{"what this program started keeps growing while it is being held"};
    }
  }
}

void OwnTreesHold::release() {
  if (frozen_.empty()) return;
  hold_.release(frozen_);
  static_cast<void>(resume_frozen(frozen_, proc_root_));
  frozen_.clear();
}

void start_inside(const TreeHold& hold, common::ProcessOptions& options) {
  const int folder = hold.cgroup_folder();
  if (folder < 0) return;
  options.cgroup = folder;
  if (const int memory = hold.memory_cgroup_folder(); memory >= 0 && memory != folder) options.memory_cgroup = memory;
}

std::unique_ptr<TreeHold> make_cgroup_hold(const fs::path& proc_root, std::string* why) {
  std::string reasons;
  for (const bool v2 : {true, false}) {
    std::string reason;
    if (std::unique_ptr<CgroupHold> hold = CgroupHold::make(v2, proc_root, reason)) return hold;
    reasons += (reasons.empty() ? "" : "; ") + reason;
  }
  if (why != nullptr) *why = reasons;
  return nullptr;
}

void remove_abandoned_holds(const fs::path& proc_root) {
  // Cgroup v2, the v1 freezer, and the v1 memory controller's, where a run counts its memory.
  for (const auto& [v2, controller] :
       {std::pair{true, "freezer"}, std::pair{false, "freezer"}, std::pair{false, "memory"}}) {
    if (const std::optional<fs::path> own = own_cgroup_folder(proc_root, v2, controller)) {
      CgroupHold::remove_stale(*own, v2, proc_root);
    }
  }
}

std::unique_ptr<TreeHold> make_tree_hold(HoldMeans means, const fs::path& proc_root) {
  std::string why;
  for (const bool v2 : {true, false}) {
    const HoldMeans cgroup = v2 ? HoldMeans::kCgroup2 : HoldMeans::kFreezer;
    if (means != HoldMeans::kAny && means != cgroup) continue;
    if (std::unique_ptr<CgroupHold> hold = CgroupHold::make(v2, proc_root, why)) return hold;
    if (means == cgroup) return std::make_unique<FailedHold>(means, "cannot hold the agent: " + why);
  }
  return std::make_unique<PtraceHold>(proc_root);
}

}  // namespace oxlan::proc_control
