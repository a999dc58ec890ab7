#include "proc_control/spawn.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/process.hpp"
#include "common/sigpipe_hold.hpp"
#include "proc_control/reaping.hpp"
#include "proc_control/run_end.hpp"
#include "proc_control/run_registry.hpp"
#include "proc_control/signals.hpp"
#include "proc_info/process_table.hpp"

extern char** environ;  // NOLINT: POSIX declares it nowhere in a header

namespace oxlan::proc_control {

namespace {

namespace fs = std::filesystem;
using common::Error;
using common::Expected;
using common::ProcessOptions;
using common::ProcessResult;
using common::ProcessStatus;
using common::Subprocess;
using proc_info::ProcessEntry;
using SteadyClock = std::chrono::steady_clock;

// After the child is reaped, a grandchild may still hold its end of a pipe. We keep reading
// what arrives for this long, then stop: the caller must not hang on a daemon it never asked for.
constexpr std::chrono::milliseconds kReapGrace{250};
// Wake-up period for noticing the child's end when the kernel offers no pidfd.
constexpr int kFallbackTickMs = 10;
// How soon a stop requested on a run's token is noticed.
constexpr int kStopTickMs = 50;
constexpr std::size_t kChunk = 64 * 1024;
// Reads per stream per poll round, so a flood on one stream cannot starve the deadline check.
constexpr int kReadsPerRound = 16;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);  // never retried on EINTR: on Linux the descriptor is gone either way
    fd = -1;
  }
}

// Our pipe ends must not land on 0, 1 or 2 (possible when our own standard streams are
// closed): a later dup2 in the child would overwrite them before they are copied.
bool lift_fd(int& fd) {
  if (fd > 2) return true;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

bool make_pipe(int (&ends)[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  if (!lift_fd(ends[0]) || !lift_fd(ends[1])) {
    close_fd(ends[0]);
    close_fd(ends[1]);
    return false;
  }
  return true;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by default
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the whole program.
// Rather than changing the process-wide disposition (the host program owns it), SIGPIPE is held
// for this thread during the write and one the write raised is taken back: only this thread's
// mask is touched, so concurrent runners and the host's own handlers are unaffected.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size, int& error) {
  const common::SigpipeHold hold;
  ssize_t written;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  error = written < 0 ? errno : 0;
  return written;
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Entry "NAME=value" -> NAME.
std::string_view env_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// Our environment with the caller's changes: set entries replace ours in place (new ones go
// last, a later duplicate wins), unset names are removed whatever was set.
std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::vector<std::pair<std::string, std::string>> sets;
  for (const auto& [name, value] : options.env_set) {
    auto same = std::find_if(sets.begin(), sets.end(), [&](const auto& kv) { return kv.first == name; });
    if (same != sets.end()) {
      same->second = value;
    } else {
      sets.emplace_back(name, value);
    }
  }
  const auto unset = [&](std::string_view name) {
    return std::find(options.env_unset.begin(), options.env_unset.end(), name) != options.env_unset.end();
  };
  std::vector<std::string> env;
  std::vector<bool> placed(sets.size(), false);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = env_name(text);
    if (unset(name)) continue;
    auto set = std::find_if(sets.begin(), sets.end(), [&](const auto& kv) { return kv.first == name; });
    if (set == sets.end()) {
      env.emplace_back(text);
      continue;
    }
    const auto index = static_cast<std::size_t>(set - sets.begin());
    if (!placed[index]) env.push_back(set->first + "=" + set->second);
    placed[index] = true;
  }
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (!placed[i] && !unset(sets[i].first)) env.push_back(sets[i].first + "=" + sets[i].second);
  }
  return env;
}

std::optional<fs::path> which_in(std::string_view program, const std::string& search_path);

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

// What a child started by fork must have done before its program runs, the same as the spawn
// attributes and file actions say for posix_spawnp. Everything is prepared before the fork, so
// the child itself only makes system calls (another thread may hold the allocator's lock).
struct ForkPlan {
  const char* program = nullptr;  // looked up on our PATH when it has no slash, as posix_spawnp does
  char* const* args = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;   // duplicated onto 0; -1: /dev/null
  int stdout_fd = -1;  // -1: ours
  int stderr_fd = -1;  // -1: ours
  const char* working_dir = nullptr;
  bool new_session = false;
  bool controlling_terminal = false;  // the standard input taken as the new session's terminal
  int death_signal = 0;
  pid_t parent = 0;
  int highest_fd = 1024;   // closed from 3 up to this one where the kernel cannot close a range
  int cgroup = -1;         // the folder of the cgroup to start in; -1: ours
  int memory_cgroup = -1;  // the folder of a v1 memory controller's cgroup to join as well; -1: none
};

// A copy of this process, as fork makes, but born inside the cgroup whose folder is open at
// `cgroup` (cgroup v2, Linux 5.7 and later): nothing of it ever runs outside. Where the kernel
// cannot do that (an older one, a folder of the v1 hierarchy), a plain fork, whose child then
// moves itself in before its program runs (`move_in`).
pid_t fork_into(int cgroup, bool& move_in) {
  move_in = false;
  if (cgroup < 0) return ::fork();
  clone_args arguments{};
  arguments.flags = CLONE_INTO_CGROUP;
  arguments.exit_signal = SIGCHLD;
  arguments.cgroup = static_cast<std::uint64_t>(cgroup);
  const long child = ::syscall(SYS_clone3, &arguments, sizeof arguments);
  if (child >= 0) return static_cast<pid_t>(child);
  if (errno != ENOSYS && errno != E2BIG && errno != EINVAL && errno != EBADF && errno != EOPNOTSUPP) return -1;
  move_in = true;
  return ::fork();
}

// In the child: reports `error` to the parent through `report` and ends.
[[noreturn]] void child_failed(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// In the child: moves it into the cgroup whose folder is open at `folder`, where it may.
void join_cgroup(int folder) {
  const int procs = ::openat(folder, "cgroup.procs", O_WRONLY | O_CLOEXEC);
  if (procs < 0) return;
  while (::write(procs, "0", 1) < 0 && errno == EINTR) {
  }
  ::close(procs);
}

[[noreturn]] void run_planned_child(const ForkPlan& plan, int report, bool move_in) {
  // Until the program runs, this is a copy of the parent: no signal may run one of its handlers.
  if (move_in) {
    // Into the run's cgroup before anything of the program runs; a cgroup that will not take it
    // leaves it where it is, as a cgroup that could not be made would.
    join_cgroup(plan.cgroup);
  }
  // The cgroup that counts its memory, where that is another hierarchy's: a process that cannot
  // join it is counted by its own memory.
  if (plan.memory_cgroup >= 0) join_cgroup(plan.memory_cgroup);
  if (plan.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) child_failed(report, errno);
  if (plan.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.death_signal, 0, 0, 0) != 0) child_failed(report, errno);
    // The parent may have ended before the request took hold.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  int input = plan.stdin_fd;
  if (input < 0) {
    input = ::open("/dev/null", O_RDONLY);
    if (input < 0) child_failed(report, errno);
  }
  if (input == STDIN_FILENO) {
    ::fcntl(STDIN_FILENO, F_SETFD, 0);  // kept across exec even if it was close-on-exec
  } else if (::dup2(input, STDIN_FILENO) < 0) {
    child_failed(report, errno);
  }
  // The terminal it reads becomes the new session's, its group in the foreground. One that
  // cannot be (no terminal, or another session's) leaves it with none, as any other session.
  if (plan.controlling_terminal) static_cast<void>(::ioctl(STDIN_FILENO, TIOCSCTTY, 0));
  if (plan.stdout_fd >= 0 && ::dup2(plan.stdout_fd, STDOUT_FILENO) < 0) child_failed(report, errno);
  if (plan.stderr_fd >= 0 && ::dup2(plan.stderr_fd, STDERR_FILENO) < 0) child_failed(report, errno);
  // Nothing above 2 reaches the program; the report pipe is close-on-exec already.
  if (::close_range(3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd <= plan.highest_fd; ++fd) {
      if (fd != report) ::close(fd);
    }
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) child_failed(report, errno);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(SIGPIPE, &default_action, nullptr);
  ::sigaction(SIGXFSZ, &default_action, nullptr);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
  ::execvpe(plan.program, plan.args, plan.envp);
  child_failed(report, errno);
}

// posix_spawnp's work done with fork, for what posix_spawn cannot ask (a parent-death signal).
// Answers 0 with `pid` set once the program runs, or the error that kept it from running.
int fork_and_exec(const ForkPlan& plan, pid_t& pid) {
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Signals stay blocked in the child until it has reset their handling.
  sigset_t all;
  sigfillset(&all);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  bool move_in = false;
  const pid_t child = fork_into(plan.cgroup, move_in);
  if (child == 0) {
    ::close(report[0]);
    run_planned_child(plan, report[1], move_in);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return fork_error;
  }
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got <= 0) {
    pid = child;
    return 0;
  }
  // The program never ran: the child is gone, and reaped here.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return error != 0 ? error : ECHILD;
}

// Everything about one started child, from its start to its reaping.
struct ChildState {
  fs::path proc_root;
  pid_t pid = -1;
  int pidfd = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::string input;
  std::size_t input_written = 0;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  std::size_t out_dropped = 0;
  std::size_t err_dropped = 0;
  std::size_t cap = 0;
  std::function<void(std::string_view)> on_output;  // takes standard output as it is read
  SteadyClock::time_point started;
  std::optional<SteadyClock::time_point> deadline;
  std::stop_token stop;  // a stop requested here ends the child as the deadline does
  bool reaped = false;
  SteadyClock::time_point reaped_at;
  std::optional<SteadyClock::time_point> ended_at;  // when the child's end was seen
  bool child_ended = false;
  // The child's end waits for its output to close (see ProcessOptions); the child stays
  // unreaped meanwhile, so its number and its group's stay ours.
  bool until_output_closes = false;
  std::uint64_t run_id = 0;  // in the run registry until the child is reaped
  bool leftovers_done = false;
  int leftovers_stopped = 0;
  int leftovers_running = 0;
  // The roots (process and start time) the last reading of them met, and how many it and the
  // readings before met anew already ended: such a root left the run's trees and ran to its end
  // since the reading before (a hold that sees one was not whole).
  std::set<std::pair<pid_t, std::uint64_t>> roots_seen;
  common::RootsMet roots_met;
  // The cgroup the run started in.
  RunCgroup cgroup;
  int wait_status = 0;
  bool timed_out = false;
  std::string error;

  ChildState() = default;
  ChildState(const ChildState&) = delete;
  ChildState& operator=(const ChildState&) = delete;

  ~ChildState() {
    if (pid > 0 && !reaped) {
      // Still running (or ended unobserved): it and everything it started go, and the child
      // is reaped so no zombie stays.
      stop_leftovers();
      kill_child();
      wait_killed();
    }
    close_all();
  }

  void close_all() {
    close_fd(pidfd);
    close_fd(cgroup.kill);
    close_fd(cgroup.procs);
    close_fd(in_fd);
    close_fd(out_fd);
    close_fd(err_fd);
  }

  void record_exit(int status) {
    wait_status = status;
    reaped = true;
    reaped_at = SteadyClock::now();
    if (!ended_at) ended_at = reaped_at;
    close_fd(pidfd);
    // Nobody is left to read what we would still write.
    close_fd(in_fd);
    if (run_id != 0) {
      auto& registry = RunRegistry::instance();
      const std::lock_guard lock(registry.mutex());
      registry.leave(run_id);
      run_id = 0;
    }
  }

  // Until it is reaped the child keeps its number (and its group's), so both may be signalled:
  // neither can name anyone else, whatever group the child moved itself into.
  void kill_child() const {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case it left its group
  }

  // Stops every process of this run, the child too while it runs (it is killed, not reaped),
  // and reaps what became ours; counts what was stopped and what may be left. Called once,
  // before the child is reaped.
  void stop_leftovers() {
    if (leftovers_done || run_id == 0) return;
    leftovers_done = true;
    auto& registry = RunRegistry::instance();
    const std::lock_guard lock(registry.mutex());
    RunRecord* run = registry.find(run_id);
    if (run == nullptr) return;
    run->end_ticks = boot_ticks(true);
    if (!run->stop_leftovers) return;
    const RunEnd end = end_run(registry, *run, proc_root, cgroup);
    leftovers_stopped += static_cast<int>(end.killed);
    // A run whose processes could not be read may have left any of them running: one at least.
    leftovers_running += static_cast<int>(end.blind ? std::max<std::size_t>(end.left, 1) : end.left);
  }

  // Ends every process of the run now, the child included (killed, not reaped: its wait does
  // that); answers how many may still run, nothing when this program could not read them.
  // Safe beside the thread that waits for the child: the run is read under the registry's lock.
  std::optional<std::size_t> stop_everything() {
    auto& registry = RunRegistry::instance();
    const std::lock_guard lock(registry.mutex());
    const RunRecord* run = run_id != 0 ? registry.find(run_id) : nullptr;
    if (run == nullptr) return 0;  // reaped: what it left was ended with it
    const RunEnd end = end_run(registry, *run, proc_root, cgroup);
    if (end.blind) return std::nullopt;
    return end.left;
  }

  std::vector<pid_t> process_roots() {
    auto& registry = RunRegistry::instance();
    const std::lock_guard lock(registry.mutex());
    // run_id is cleared under this lock when the child is reaped (on whichever thread reaps it).
    if (run_id == 0) return {};
    const RunRecord* run = registry.find(run_id);
    if (run == nullptr) return {pid};
    const std::optional<std::vector<ProcessEntry>> roots = RunMembers(registry, *run, proc_root).root_entries();
    if (!roots) return {pid};

    std::vector<pid_t> found{pid};
    std::set<std::pair<pid_t, std::uint64_t>> seen;
    for (const ProcessEntry& root : *roots) {
      if (root.pid == pid) continue;
      // An ended one holds nothing: what it left came back to us as roots of their own. It is
      // reaped here and now: processes that keep leaving the run and ending (while a hold takes
      // the run, say) would otherwise leave more zombies than the next reading could get through.
      const std::pair<pid_t, std::uint64_t> identity{root.pid, root.start_time};
      seen.insert(identity);
      if (!roots_seen.contains(identity) && root.ended()) {
        ++roots_met.count;
        roots_met.last = root.pid;
      }
      if (root.ended()) {
        reap_if_ended(root.pid);
      } else {
        found.push_back(root.pid);
      }
    }
    roots_seen = std::move(seen);
    return found;
  }

  common::RootsMet roots_met_so_far() {
    const std::lock_guard lock(RunRegistry::instance().mutex());
    return roots_met;
  }

  // Notices the child's end without reaping it, stops what it left, then reaps it.
  void reap_nonblocking() {
    if (reaped || pid <= 0) return;
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return;  // still running
    if (rc < 0 && errno != ECHILD) return;
    // A child this program traces (a hold's ptrace stop) is reported stopped as well, whatever
    // the wait asks for: it has not ended.
    if (rc == 0 && info.si_code != CLD_EXITED && info.si_code != CLD_KILLED && info.si_code != CLD_DUMPED) return;
    if (!child_ended) ended_at = SteadyClock::now();
    child_ended = true;
    // Its output is read to the end first: what it started may still be writing.
    if (until_output_closes && reading()) return;
    stop_leftovers();
    wait_blocking();
  }

  void wait_blocking() {
    if (reaped || pid <= 0) return;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, 0);
      // A traced child's stops are reported too: only its end is waited for here.
    } while ((got < 0 && errno == EINTR) || (got == pid && (WIFSTOPPED(status) || WIFCONTINUED(status))));
    if (got == pid) {
      record_exit(status);
    } else {
      // Reaped behind our back (SIGCHLD ignored by the host program): the status is lost.
      error = "exit status unavailable";
      record_exit(0);
      wait_status = -1;
    }
  }

  // Waits for the end of the child it killed, no longer than kLeftoverReapLimit: one held in the
  // kernel past that (an uninterruptible sleep) ends when it can, with nobody waiting for it here.
  void wait_killed() {
    const auto until = SteadyClock::now() + kLeftoverReapLimit;
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid && !WIFSTOPPED(status) && !WIFCONTINUED(status)) {
        record_exit(status);
        return;
      }
      if (got < 0 && errno != EINTR) {
        // Reaped behind our back (SIGCHLD ignored by the host program): the status is lost.
        error = "exit status unavailable";
        record_exit(0);
        wait_status = -1;
        return;
      }
      if (SteadyClock::now() >= until) break;
      if (pidfd >= 0) {
        pollfd end{pidfd, POLLIN, 0};
        ::poll(&end, 1, kFallbackTickMs);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(kFallbackTickMs));
      }
    }
    if (run_id != 0) {
      auto& registry = RunRegistry::instance();
      const std::lock_guard lock(registry.mutex());
      registry.leave(run_id);
      run_id = 0;
    }
  }

  void kill_at_deadline() {
    const bool output_outlasted = child_ended;  // the child ended; its output did not close in time
    stop_leftovers();
    kill_child();
    wait_blocking();
    timed_out = output_outlasted || (wait_status != -1 && WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL);
  }

  std::optional<int> exit_code() const {
    if (!reaped) return std::nullopt;
    if (wait_status == -1) return -1;
    if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return -1;
  }

  bool reading() const { return out_fd >= 0 || err_fd >= 0; }

  void drain(int& fd, std::string& sink, bool& truncated) {
    std::size_t& dropped = &sink == &out ? out_dropped : err_dropped;
    char buffer[kChunk];
    for (int round = 0; round < kReadsPerRound && fd >= 0; ++round) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        const auto count = static_cast<std::size_t>(got);
        if (on_output && &sink == &out) {
          on_output(std::string_view(buffer, count));
          continue;
        }
        const std::size_t room = cap > sink.size() ? cap - sink.size() : 0;
        sink.append(buffer, std::min(room, count));
        if (count > room) {
          truncated = true;
          dropped += count - room;
        }
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close_fd(fd);  // end of file or a hard error
    }
  }

  void feed() {
    while (in_fd >= 0 && input_written < input.size()) {
      const std::size_t size = std::min(kChunk, input.size() - input_written);
      int write_error = 0;
      const ssize_t written = write_without_sigpipe(in_fd, input.data() + input_written, size, write_error);
      if (written > 0) {
        input_written += static_cast<std::size_t>(written);
        continue;
      }
      if (written < 0 && (write_error == EAGAIN || write_error == EWOULDBLOCK)) return;
      close_fd(in_fd);  // EPIPE: the child stopped reading; the rest is dropped
      return;
    }
    if (in_fd >= 0) close_fd(in_fd);  // everything written: the child sees end of file
  }

  // Moves the child along until it is done (see done()), or until `until` when given. With
  // `until` in the past this is one non-blocking pass.
  void pump(std::optional<SteadyClock::time_point> until) {
    for (;;) {
      reap_nonblocking();
      if (!reaped) reap_ended_orphans(proc_root);
      auto now = SteadyClock::now();
      if (!reaped && ((deadline && now >= *deadline) || stop.stop_requested())) {
        kill_at_deadline();
        now = SteadyClock::now();
      }
      if (reaped) {
        if (!reading()) return;
        if (now >= reaped_at + kReapGrace) {
          drain(out_fd, out, out_truncated);
          drain(err_fd, err, err_truncated);
          close_fd(out_fd);
          close_fd(err_fd);
          return;
        }
      }

      std::optional<SteadyClock::time_point> wake = until;
      const auto earliest = [&](SteadyClock::time_point when) {
        if (!wake || when < *wake) wake = when;
      };
      if (!reaped && deadline) earliest(*deadline);
      if (reaped) earliest(reaped_at + kReapGrace);
      const bool last = until && now >= *until;
      int timeout_ms = -1;
      if (last) {
        timeout_ms = 0;
      } else if (wake) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      if (!reaped && !child_ended && pidfd < 0 && !last) {
        timeout_ms = timeout_ms < 0 ? kFallbackTickMs : std::min(timeout_ms, kFallbackTickMs);
      }
      if (!reaped && stop.stop_possible() && !last) {
        timeout_ms = timeout_ms < 0 ? kStopTickMs : std::min(timeout_ms, kStopTickMs);
      }
      if (!reaped && !last) {
        const int reap_ms = static_cast<int>(kOrphanReapPeriod.count());
        timeout_ms = timeout_ms < 0 ? reap_ms : std::min(timeout_ms, reap_ms);
      }

      pollfd fds[4];
      nfds_t count = 0;
      const auto add = [&](int fd, short events) {
        if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
      };
      add(out_fd, POLLIN);
      add(err_fd, POLLIN);
      add(in_fd, POLLOUT);
      if (!reaped && !child_ended) add(pidfd, POLLIN);
      const int ready = ::poll(fds, count, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        if (!last) continue;  // ENOMEM and the like: try again rather than lose the child
      }
      for (nfds_t i = 0; ready > 0 && i < count; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == out_fd) {
          drain(out_fd, out, out_truncated);
        } else if (fds[i].fd == err_fd) {
          drain(err_fd, err, err_truncated);
        } else if (fds[i].fd == in_fd) {
          feed();
        }
        // pidfd readable: picked up by the reap at the top of the loop.
      }
      if (last) {
        reap_nonblocking();
        if (reaped) {
          // The child's last words are already in the pipes: take them now.
          drain(out_fd, out, out_truncated);
          drain(err_fd, err, err_truncated);
        }
        return;
      }
    }
  }

  ProcessResult result() const {
    ProcessResult r;
    const int code = exit_code().value_or(-1);
    r.exit_code = code;
    if (timed_out) {
      r.status = ProcessStatus::kTimedOut;
    } else if (reaped && wait_status != -1 && WIFSIGNALED(wait_status)) {
      r.status = ProcessStatus::kSignaled;
    } else {
      r.status = ProcessStatus::kExited;
    }
    r.out = out;
    r.err = err;
    r.out_truncated = out_truncated;
    r.err_truncated = err_truncated;
    r.out_dropped = out_dropped;
    r.err_dropped = err_dropped;
    r.error = error;
    r.leftovers_stopped = leftovers_stopped;
    r.leftovers_running = leftovers_running;
    const auto end = ended_at.value_or(SteadyClock::now());
    r.elapsed_seconds = std::chrono::duration<double>(end - started).count();
    return r;
  }
};

// The launcher's side of a Subprocess handle.
class SpawnedProcess final : public common::RunningProcess {
 public:
  pid_t pid() const override { return state_->pid; }
  std::optional<int> poll() override {
    state_->pump(SteadyClock::now());
    return state_->exit_code();
  }
  std::optional<int> wait_for(std::chrono::milliseconds limit) override {
    state_->pump(SteadyClock::now() + limit);
    return state_->exit_code();
  }
  int wait() override {
    state_->pump(std::nullopt);
    return state_->exit_code().value_or(-1);
  }
  std::vector<pid_t> process_roots() const override { return state_->process_roots(); }
  common::RootsMet roots_met() const override { return state_->roots_met_so_far(); }
  std::optional<std::size_t> stop_everything() override { return state_->stop_everything(); }
  void signal_group(int signal) override {
    // Until we reap the child (even as a zombie) its pid keeps the group id ours; after that it
    // may belong to someone else, so it is never signalled then.
    if (state_->pid <= 1 || state_->reaped || group_signal_refused(state_->pid, state_->proc_root)) return;
    ::kill(-state_->pid, signal);
  }
  ProcessResult finish() override {
    state_->pump(std::nullopt);
    return state_->result();
  }
  ProcessResult finish_within(std::chrono::milliseconds limit) override {
    state_->pump(SteadyClock::now() + limit);
    // Once it has ended, what it left in the pipes is read for the short grace any end gets.
    if (state_->reaped && state_->reading()) state_->pump(std::nullopt);
    return state_->result();
  }
  const std::string& out() const override { return state_->out; }
  const std::string& err() const override { return state_->err; }

  ChildState& state() { return *state_; }

 private:
  std::unique_ptr<ChildState> state_ = std::make_unique<ChildState>();
};

}  // namespace

Expected<Subprocess> start_process(const std::vector<std::string>& argv, const ProcessOptions& options,
                                   const fs::path& proc_root) {
  const auto fail = [](ProcessStatus status, std::string error) -> Expected<Subprocess> {
    return Error{std::move(error), status};
  };
  if (argv.empty()) return fail(ProcessStatus::kStartFailed, "empty argument list");
  for (const auto& arg : argv) {
    if (has_nul(arg)) return fail(ProcessStatus::kStartFailed, "embedded null byte");
  }
  for (const auto& [name, value] : options.env_set) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
      return fail(ProcessStatus::kStartFailed, "illegal environment variable name");
    }
    if (has_nul(value)) return fail(ProcessStatus::kStartFailed, "embedded null byte");
  }
  if (options.working_dir && has_nul(options.working_dir->native())) {
    return fail(ProcessStatus::kStartFailed, "embedded null byte");
  }

  const std::vector<std::string> env_entries = build_environment(options);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (const auto& entry : env_entries) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // posix_spawnp searches our own PATH; a PATH given for the child is searched here instead,
  // as the child would see it.
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    for (auto it = options.env_set.rbegin(); it != options.env_set.rend(); ++it) {
      if (it->first != "PATH") continue;
      const auto found = which_in(program, it->second);
      if (!found) return fail(ProcessStatus::kNotFound, errno_text(ENOENT));
      program = found->string();
      break;
    }
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // Looked at before any pipe is made: with our standard input closed, a pipe would take its
  // number, and the child would read that instead.
  const bool pass_stdin =
      !options.input && !options.input_fd && options.inherit_stdin && ::fcntl(STDIN_FILENO, F_GETFD) != -1;
  auto process = std::make_unique<SpawnedProcess>();
  ChildState* state = &process->state();
  state->proc_root = proc_root;
  state->cap = options.output_cap;
  if (options.capture_stdout) state->on_output = options.on_output;
  state->until_output_closes = options.read_until_output_closes;
  const bool merge_stderr = options.capture_stdout && options.merge_stderr;
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  const auto close_pipes = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };
  if ((options.input && !make_pipe(in_pipe)) || (options.capture_stdout && !make_pipe(out_pipe)) ||
      (options.capture_stderr && !merge_stderr && !make_pipe(err_pipe))) {
    const int error = errno;
    close_pipes();
    return fail(ProcessStatus::kStartFailed, errno_text(error));
  }

  FileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) {
    close_pipes();
    return fail(ProcessStatus::kStartFailed, errno_text(ENOMEM));
  }
  int rc = 0;
  const auto step = [&](int result) {
    if (rc == 0) rc = result;
  };
  if (options.input) {
    step(posix_spawn_file_actions_adddup2(actions.get(), in_pipe[0], STDIN_FILENO));
  } else if (options.input_fd) {
    step(posix_spawn_file_actions_adddup2(actions.get(), *options.input_fd, STDIN_FILENO));
  } else if (pass_stdin) {
    // Duplicated onto itself: kept open across exec even if it was marked close-on-exec.
    step(posix_spawn_file_actions_adddup2(actions.get(), STDIN_FILENO, STDIN_FILENO));
  } else {
    step(posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  }
  if (options.capture_stdout) step(posix_spawn_file_actions_adddup2(actions.get(), out_pipe[1], STDOUT_FILENO));
  if (merge_stderr) {
    step(posix_spawn_file_actions_adddup2(actions.get(), out_pipe[1], STDERR_FILENO));
  } else if (options.capture_stderr) {
    step(posix_spawn_file_actions_adddup2(actions.get(), err_pipe[1], STDERR_FILENO));
  }
  step(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3));
  if (options.working_dir) step(posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir->c_str()));

  // Own process group (so the deadline can take grandchildren along), and a clean signal
  // state whatever this thread blocks or the host program ignores.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  // A session leader also leads its group, and may not be moved into another.
  const short own_group = options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  step(posix_spawnattr_setflags(attributes.get(), own_group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  if (!options.new_session) step(posix_spawnattr_setpgroup(attributes.get(), 0));
  step(posix_spawnattr_setsigmask(attributes.get(), &empty_mask));
  step(posix_spawnattr_setsigdefault(attributes.get(), &defaults));
  if (rc != 0) {
    close_pipes();
    return fail(ProcessStatus::kStartFailed, errno_text(rc));
  }

  // A parent-death signal and a controlling terminal are asked for by the child itself, and a
  // cgroup to start in is named to the kernel's clone3 (one of another hierarchy joined by the
  // child), none of which posix_spawnp can do.
  const bool controlling_terminal = options.new_session && options.controlling_terminal;
  const bool forked = options.parent_death_signal || options.cgroup || options.memory_cgroup || controlling_terminal;
  ForkPlan plan;
  if (forked) {
    plan.program = program.c_str();
    plan.args = args.data();
    plan.envp = envp.data();
    if (options.input) {
      plan.stdin_fd = in_pipe[0];
    } else if (options.input_fd) {
      plan.stdin_fd = *options.input_fd;
    } else if (pass_stdin) {
      plan.stdin_fd = STDIN_FILENO;
    }
    if (options.capture_stdout) plan.stdout_fd = out_pipe[1];
    plan.stderr_fd = merge_stderr ? out_pipe[1] : options.capture_stderr ? err_pipe[1] : -1;
    if (options.working_dir) plan.working_dir = options.working_dir->c_str();
    plan.new_session = options.new_session;
    plan.controlling_terminal = controlling_terminal;
    plan.death_signal = options.parent_death_signal.value_or(0);
    plan.parent = ::getpid();
    plan.cgroup = options.cgroup.value_or(-1);
    plan.memory_cgroup = options.memory_cgroup.value_or(-1);
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
      plan.highest_fd = static_cast<int>(std::min<rlim_t>(descriptors.rlim_cur, 1 << 20));
    }
  }

  state->started = SteadyClock::now();
  if (options.timeout) state->deadline = state->started + *options.timeout;
  state->stop = options.stop;
  pid_t pid = -1;
  // Opened now, while this program has descriptors to spare: the run may take them later. The
  // registry knows the cgroup from the start, so no other run ever takes what is in it.
  if (options.cgroup) {
    state->cgroup.kill = ::openat(*options.cgroup, "cgroup.kill", O_WRONLY | O_CLOEXEC);
    state->cgroup.procs = ::openat(*options.cgroup, "cgroup.procs", O_RDONLY | O_CLOEXEC);
  }
  {
    // Started and registered in one step: a run ending meanwhile on another thread must never
    // take this child for one of its orphans.
    auto& registry = RunRegistry::instance();
    const std::lock_guard lock(registry.mutex());
    registry.before_spawn();
    const std::uint64_t start_ticks = boot_ticks(false);
    rc = forked ? fork_and_exec(plan, pid)
                : posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), args.data(), envp.data());
    if (rc == 0) {
      state->run_id = registry.enter(pid, start_ticks, options.stop_leftovers, state->cgroup.procs);
    } else {
      registry.spawn_failed();
    }
  }
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_pipes();
    if (rc == ENOENT && options.working_dir) {
      std::error_code ignored;
      if (!fs::is_directory(*options.working_dir, ignored)) {
        return fail(ProcessStatus::kStartFailed, errno_text(ENOENT) + ": '" + options.working_dir->string() + "'");
      }
    }
    return fail(rc == ENOENT ? ProcessStatus::kNotFound : ProcessStatus::kStartFailed, errno_text(rc));
  }

  state->pid = pid;
  state->pidfd = open_pidfd(pid);
  state->in_fd = in_pipe[1];
  state->out_fd = out_pipe[0];
  state->err_fd = err_pipe[0];
  for (int fd : {state->in_fd, state->out_fd, state->err_fd}) {
    if (fd >= 0) set_nonblocking(fd);
  }
  if (options.input) {
    state->input = *options.input;
    state->feed();  // also closes at once when there is nothing to write
  }
  return Subprocess(std::move(process));
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options,
                          const fs::path& proc_root) {
  Expected<Subprocess> child = start_process(argv, options, proc_root);
  if (!child) {
    ProcessResult failure;
    failure.status = child.error_code().as<ProcessStatus>();
    failure.error = child.error();
    return failure;
  }
  return child->finish();
}

namespace {

bool executable_file(const fs::path& candidate) {
  struct stat info {};
  if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(candidate.c_str(), X_OK) == 0;
}

std::optional<fs::path> which_in(std::string_view program, const std::string& search_path) {
  if (program.empty() || has_nul(program)) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    const fs::path direct(program);
    if (executable_file(direct)) return direct;
    return std::nullopt;
  }
  if (search_path.empty()) return std::nullopt;
  std::vector<std::string> seen;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = search_path.find(':', begin);
    std::string dir = search_path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (std::find(seen.begin(), seen.end(), dir) == seen.end()) {
      seen.push_back(dir);
      // An empty entry means the current folder, as for the shell and execvp.
      const fs::path candidate = dir.empty() ? fs::path(program) : fs::path(dir) / program;
      if (executable_file(candidate)) return candidate;
    }
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> which(std::string_view program, const common::Environment& environment) {
  std::string search_path;
  if (const std::optional<std::string> path = environment.get("PATH"); path) {
    search_path = *path;
  } else {
    const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    if (size > 0) {
      search_path.resize(size);
      ::confstr(_CS_PATH, search_path.data(), size);
      search_path.resize(size - 1);
    }
    if (search_path.empty()) search_path = "/bin:/usr/bin";
  }
  return which_in(program, search_path);
}

}  // namespace oxlan::proc_control
