#include "proc_control/hold_keeper.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/sigpipe_hold.hpp"
#include "common/text.hpp"
#include "proc_control/cgroups_below.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/proc_files.hpp"
#include "proc_info/process_table.hpp"
#include "proc_info/text_fields.hpp"

namespace oxlan::proc_control {

namespace {

namespace fs = std::filesystem;
using common::Error;
using common::Expected;

// How long a keeper waits for the processes it killed to leave the cgroup, and for the folder to
// go, before it ends anyway.
constexpr std::int64_t kFreeingLimitNanoseconds = 10'000'000'000;
constexpr long kNapNanoseconds = 5'000'000;
// How long the end of a hold waits for its keeper to end by itself before it ends it.
constexpr std::int64_t kEndLimitNanoseconds = 1'000'000'000;
constexpr char kKeeperName[] = "oxlan-keeper";

// Everything the keeper needs, made before the fork: after it, only calls that are safe in the
// child of a program with threads are made.
struct KeeperPlan {
  KeptCgroup cgroup;
  int wake = -1;   // the read end of the pipe whose write end this program holds
  int ready = -1;  // where the keeper writes its pid once it stands
  char folder[PATH_MAX] = {};
  // The memory controller's cgroup of the run (empty: none).
  char memory_folder[PATH_MAX] = {};
  // This program's command line in memory, which the keeper's copy overwrites so that it is not
  // taken for this program (or for the agent its words name); empty when unknown.
  std::uintptr_t arguments_begin = 0;
  std::uintptr_t arguments_end = 0;
};

std::int64_t keeper_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void keeper_nap() {
  const timespec pause{0, kNapNanoseconds};
  ::nanosleep(&pause, nullptr);
}

void keeper_write(int fd, const char* text, std::size_t size) {
  while (::pwrite(fd, text, size, 0) < 0 && errno == EINTR) {
  }
}

// Whether the cgroup is frozen, or freezing, as its own file says.
bool cgroup_frozen(const KeptCgroup& cgroup) {
  char state[16] = {};
  const ssize_t got = ::pread(cgroup.freeze, state, sizeof state - 1, 0);
  if (got <= 0) return false;
  return cgroup.v2 ? state[0] == '1' : (state[0] == 'F' && state[1] == 'R');  // FROZEN, FREEZING
}

// Frees the cgroup: everything in it is killed, the run it holds with the program that made it
// (what is frozen dies without running again; what runs dies as the kernel's cgroup.kill takes
// it, or, without one, frozen first and killed then), and so is everything in the cgroups below
// it (which cgroup.kill takes too, and a freeze holds); then the folders go, the deepest first.
void free_cgroup(const KeeperPlan& plan) {
  const KeptCgroup& cgroup = plan.cgroup;
  const std::int64_t give_up = keeper_clock() + kFreeingLimitNanoseconds;
  if (cgroup.kill >= 0) keeper_write(cgroup.kill, "1", 1);
  // A thread is listed by the cgroup it is in (cgroup.threads, or the v1 hierarchy's tasks): a
  // process whose main thread has ended is listed by the threads that run on, and a signal to any
  // of them is one to the whole process.
  const BelowSweep killing{.v2 = cgroup.v2, .kill = true, .thaw = true};
  for (;;) {
    // Frozen, none of them forks meanwhile (the v1 freezer takes each as it next runs).
    if (cgroup.kill < 0 && !cgroup_frozen(cgroup))
      keeper_write(cgroup.freeze, cgroup.v2 ? "1" : "FROZEN", cgroup.v2 ? 1 : 6);
    const std::size_t listed = act_on_listed(cgroup.folder, killing) + sweep_below(cgroup.folder, killing).listed;
    // Killed while frozen, they die as they thaw, without running again.
    keeper_write(cgroup.freeze, cgroup.v2 ? "0" : "THAWED", cgroup.v2 ? 1 : 6);
    if (listed == 0 || keeper_clock() >= give_up) break;
    keeper_nap();
  }
  const BelowSweep removing{.v2 = cgroup.v2, .remove = true};
  for (;;) {
    static_cast<void>(sweep_below(cgroup.folder, removing));
    if (::rmdir(plan.folder) == 0 || errno != EBUSY || keeper_clock() >= give_up) break;
    keeper_nap();
  }
  // What the run's cgroup held is gone from the memory controller's too, but for what left the
  // first and not the second, and what is in the cgroups made below it.
  if (plan.memory_folder[0] == '\0') return;
  const int memory = ::open(plan.memory_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (memory < 0) return;
  const BelowSweep killing_memory{.v2 = false, .kill = true};
  while (act_on_listed(memory, killing_memory) + sweep_below(memory, killing_memory).listed > 0 &&
         keeper_clock() < give_up) {
    keeper_nap();
  }
  const BelowSweep removing_memory{.v2 = false, .remove = true};
  for (;;) {
    static_cast<void>(sweep_below(memory, removing_memory));
    if (::rmdir(plan.memory_folder) == 0 || errno != EBUSY || keeper_clock() >= give_up) break;
    keeper_nap();
  }
  ::close(memory);
}

// Closes every descriptor but the `count` of `kept`.
void close_all_but(int* kept, std::size_t count) {
  std::sort(kept, kept + count);
  unsigned int from = 0;
  for (std::size_t at = 0; at <= count; ++at) {
    const bool last = at == count;
    if (!last && kept[at] < 0) continue;
    const unsigned int to = last ? UINT_MAX : static_cast<unsigned int>(kept[at]);
    if (to > from && ::syscall(SYS_close_range, from, to - 1, 0) != 0) {
      for (unsigned int fd = from; fd < std::min(to, 65536u); ++fd) ::close(static_cast<int>(fd));
    }
    if (!last) from = to + 1;
  }
}

[[noreturn]] void keep(KeeperPlan& plan) {
  ::setsid();
  sigset_t all;
  sigfillset(&all);
  // One that could be ended by a signal other than SIGKILL is no keeper: it ends before it stands.
  if (::sigprocmask(SIG_BLOCK, &all, nullptr) != 0) ::_exit(1);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::prctl(PR_SET_NAME, kKeeperName, 0, 0, 0);
  if (plan.arguments_end > plan.arguments_begin) {
    char* const arguments = reinterpret_cast<char*>(plan.arguments_begin);
    const std::size_t size = plan.arguments_end - plan.arguments_begin;
    std::memset(arguments, 0, size);
    std::memcpy(arguments, kKeeperName, std::min(size - 1, sizeof kKeeperName - 1));
  }
  int kept[] = {plan.wake, plan.ready, plan.cgroup.folder, plan.cgroup.freeze, plan.cgroup.kill};
  close_all_but(kept, sizeof kept / sizeof kept[0]);
  const pid_t self = ::getpid();
  while (::write(plan.ready, &self, sizeof self) < 0 && errno == EINTR) {
  }
  ::close(plan.ready);
  char byte = 0;
  for (;;) {
    const ssize_t got = ::read(plan.wake, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  free_cgroup(plan);
  ::_exit(0);
}

// Where this program's command line lies in its memory (fields 48 and 49 of its stat file);
// nothing when they cannot be read.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> arguments_area(const fs::path& proc_root) {
  const auto stat = proc_info::read_proc_file(proc_root / "self" / "stat", 8192);
  if (!stat) return std::nullopt;
  const std::size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  const std::vector<std::string> fields = common::text::split(common::text::strip(stat->substr(name_end + 2)), " ");
  // The fields after the name start at the third.
  constexpr std::size_t kBegin = 48 - 3;
  constexpr std::size_t kEnd = 49 - 3;
  if (fields.size() <= kEnd) return std::nullopt;
  const auto begin = proc_info::parse_int64(fields[kBegin]);
  const auto end = proc_info::parse_int64(fields[kEnd]);
  if (!begin || !end || *begin <= 0 || *end <= *begin) return std::nullopt;
  return std::make_pair(static_cast<std::uintptr_t>(*begin), static_cast<std::uintptr_t>(*end));
}

void close_both(int fds[2]) {
  for (int at = 0; at < 2; ++at) {
    if (fds[at] >= 0) ::close(fds[at]);
    fds[at] = -1;
  }
}

}  // namespace

Expected<std::unique_ptr<HoldKeeper>> HoldKeeper::start(const KeptCgroup& cgroup, const fs::path& folder,
                                                        const fs::path& proc_root) {
  const std::string failed = "cannot start the process that frees the hold should this program end: ";
  if (folder.native().size() >= PATH_MAX || cgroup.memory_folder.native().size() >= PATH_MAX) {
    return Error{failed + "its folder's name is too long"};
  }
  KeeperPlan plan;
  plan.cgroup = cgroup;
  std::memcpy(plan.folder, folder.c_str(), folder.native().size() + 1);
  std::memcpy(plan.memory_folder, cgroup.memory_folder.c_str(), cgroup.memory_folder.native().size() + 1);
  if (const auto area = arguments_area(proc_root)) {
    plan.arguments_begin = area->first;
    plan.arguments_end = area->second;
  }
  int wake[2] = {-1, -1};
  int ready[2] = {-1, -1};
  int release[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
    const int error = errno;
    close_both(wake);
    close_both(ready);
    close_both(release);
    return Error{failed + std::generic_category().message(error)};
  }
  plan.wake = wake[0];
  plan.ready = ready[1];
  const pid_t middle = ::fork();
  if (middle == 0) {
    // The keeper's parent ends once this program has it registered as no run's own: the keeper
    // then comes back to this program (a subreaper while a run goes on, on any thread) or goes to
    // init, and no run can meet it before. Meanwhile the parent holds no descriptor but the one
    // it waits on, so that nothing waits on it (another keeper's parent, say).
    if (::fork() == 0) keep(plan);
    int kept[] = {release[0]};
    close_all_but(kept, 1);
    char byte = 0;
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  const int fork_error = errno;
  ::close(wake[0]);
  ::close(ready[1]);
  ::close(release[0]);
  // Lets the keeper's parent end, and reaps it.
  const auto let_parent_go = [&] {
    {
      const common::SigpipeHold hold;
      while (::write(release[1], "x", 1) < 0 && errno == EINTR) {
      }
    }
    ::close(release[1]);
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  if (middle < 0) {
    ::close(wake[1]);
    ::close(ready[0]);
    ::close(release[1]);
    return Error{failed + std::generic_category().message(fork_error)};
  }
  pid_t keeper = 0;
  ssize_t got = 0;
  do {
    got = ::read(ready[0], &keeper, sizeof keeper);
  } while (got < 0 && errno == EINTR);
  ::close(ready[0]);
  const bool told = got == static_cast<ssize_t>(sizeof keeper);
  const int pidfd = told ? static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0)) : -1;
  // Still its parent's child: its number and start time name it while it is registered.
  const auto entry = pidfd >= 0 ? proc_info::read_proc_stat(proc_root, keeper) : std::nullopt;
  if (!entry || entry->ended()) {
    if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(wake[1]);
    let_parent_go();
    if (pidfd >= 0) {
      // Back with this program as its parent ended, it is reaped here (init reaps one of its own).
      pollfd watch{pidfd, POLLIN, 0};
      static_cast<void>(::poll(&watch, 1, static_cast<int>(kEndLimitNanoseconds / 1'000'000)));
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
      }
      ::close(pidfd);
    }
    return Error{failed + (!told ? "it did not start" : pidfd < 0 || entry ? "it ended at once" : "it cannot be read")};
  }
  keep_out_of_runs(keeper, entry->start_time);
  let_parent_go();
  return std::unique_ptr<HoldKeeper>(new HoldKeeper(keeper, entry->start_time, pidfd, wake[1], proc_root));
}

HoldKeeper::~HoldKeeper() {
  ::close(wake_);
  // A keeper that was stopped would never read the closed pipe: it is let run to free what is
  // left, and one that has not ended by then (stopped again, say) is ended here. It is this
  // program's own process, and outlives no run.
  ::syscall(SYS_pidfd_send_signal, pidfd_, SIGCONT, nullptr, 0);
  pollfd watch{pidfd_, POLLIN, 0};
  const std::int64_t give_up = keeper_clock() + kEndLimitNanoseconds;
  for (std::int64_t left = kEndLimitNanoseconds; left > 0; left = give_up - keeper_clock()) {
    const int ready = ::poll(&watch, 1, static_cast<int>(left / 1'000'000) + 1);
    if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
  }
  if (::poll(&watch, 1, 0) == 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    // A process killed ends within moments, unless the kernel holds it (then it is left as it is).
    static_cast<void>(::poll(&watch, 1, static_cast<int>(kEndLimitNanoseconds / 1'000'000)));
  }
  // One that came back to this program as its parent ended is reaped (one of init's is not ours
  // to reap: the wait finds no child); the pidfd names it alone, whatever number it had.
  if (::poll(&watch, 1, 0) > 0) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
    }
    end_keep_out(pid_, start_time_);
  }
  ::close(pidfd_);
}

std::optional<std::string> HoldKeeper::unable() const {
  const std::string who = "process " + std::to_string(pid_) + ", which frees the agent should this program end, ";
  const auto ended = [this] {
    pollfd watch{pidfd_, POLLIN, 0};
    return ::poll(&watch, 1, 0) != 0;
  };
  if (ended()) return who + "has ended";
  const auto entry = proc_info::read_proc_stat(proc_root_, pid_);
  // Read before the look at its end: the number was still the keeper's.
  if (ended() || !entry || entry->ended()) return who + "has ended";
  if (entry->state == 'T' || entry->state == 't') return who + "is stopped";
  return std::nullopt;
}

}  // namespace oxlan::proc_control
