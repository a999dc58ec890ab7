#include "proc_control/reserved_stop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "proc_info/dir_entries.hpp"
#include "proc_info/text_fields.hpp"

namespace oxlan::proc_control {

namespace {

// Group and session ids one pass remembers; past them a pass still takes every child, and the
// rest of those groups and sessions once their members come back to us.
constexpr std::size_t kOwnedIds = 512;
// The stop gives up after this long (a process stuck in the kernel ignores SIGKILL meanwhile).
constexpr std::int64_t kStopLimitNanoseconds = 5'000'000'000;
constexpr long kPassPauseNanoseconds = 2'000'000;

std::atomic<const ReservedStop*> armed{nullptr};

std::int64_t now_nanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

enum class Kin { kStranger, kLiveChild, kEndedChild };

// Whether `pid` is a child of ours, and whether it has ended, without reaping it.
Kin kin_of(pid_t pid) {
  siginfo_t info;
  info.si_pid = 0;
  info.si_code = 0;
  int answer;
  do {
    answer = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT);
  } while (answer < 0 && errno == EINTR);
  if (answer != 0) return Kin::kStranger;
  if (info.si_pid == 0) return Kin::kLiveChild;
  const bool ended = info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
  return ended ? Kin::kEndedChild : Kin::kLiveChild;
}

// Calls visit(pid) for every process folder of the open /proc folder, from its start.
template <class Visit>
void each_process(int folder, Visit&& visit) {
  if (::lseek(folder, 0, SEEK_SET) < 0) return;
  static_cast<void>(proc_info::for_each_entry(
      folder,
      [&visit](std::string_view name, ino_t) {
        if (const auto pid = proc_info::parse_number<pid_t>(name); pid && *pid > 1) visit(*pid);
      },
      /*short_read_ends=*/true));
}

struct OwnedIds {
  pid_t ids[kOwnedIds];
  std::size_t count = 0;

  bool holds(pid_t id) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (ids[i] == id) return true;
    }
    return false;
  }
  void add(pid_t id) {
    if (count < kOwnedIds && !holds(id)) ids[count++] = id;
  }
};

// One pass: SIGKILL to every live child and to every member of their groups and sessions.
// Answers how many it signalled (members that have ended but are not yet ours to see as ended
// count too: they come back to us, and a later pass sees them ended).
std::size_t stop_pass(int folder) {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  const pid_t own_session = ::getsid(0);
  const auto ours = [&](pid_t id) { return id > 1 && id != self && id != own_group && id != own_session; };
  OwnedIds owned;
  std::size_t found = 0;
  each_process(folder, [&](pid_t pid) {
    if (pid == self) return;
    const Kin kin = kin_of(pid);
    if (kin == Kin::kStranger) return;
    const pid_t group = ::getpgid(pid);
    const pid_t session = ::getsid(pid);
    if (group == own_group) return;  // the host program's own
    if (ours(group)) owned.add(group);
    if (ours(session)) owned.add(session);
    if (kin == Kin::kLiveChild) {
      ::kill(pid, SIGKILL);
      ++found;
    }
  });
  if (owned.count == 0) return found;
  // A whole group at once: a member forking meanwhile cannot slip out of it.
  for (std::size_t i = 0; i < owned.count; ++i) ::kill(-owned.ids[i], SIGKILL);
  each_process(folder, [&](pid_t pid) {
    if (pid == self || kin_of(pid) != Kin::kStranger) return;
    const pid_t group = ::getpgid(pid);
    if (group < 0 || group == own_group) return;
    if (!owned.holds(group) && !owned.holds(::getsid(pid))) return;
    ::kill(pid, SIGKILL);
    ++found;
  });
  return found;
}

}  // namespace

ReservedStop::ReservedStop(const std::filesystem::path& proc_root)
    : folder_(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

ReservedStop::~ReservedStop() {
  const ReservedStop* self = this;
  armed.compare_exchange_strong(self, nullptr);
  if (folder_ >= 0) ::close(folder_);
}

std::size_t ReservedStop::stop_everything_below() const noexcept {
  if (folder_ < 0) return 0;
  const std::int64_t give_up = now_nanoseconds() + kStopLimitNanoseconds;
  for (;;) {
    const std::size_t found = stop_pass(folder_);
    if (found == 0 || now_nanoseconds() >= give_up) return found;
    const timespec pause{0, kPassPauseNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
}

void arm_fault_stop(const ReservedStop* stop) noexcept {
  armed.store(stop);
}

void fault_stop() noexcept {
  if (const ReservedStop* stop = armed.load()) static_cast<void>(stop->stop_everything_below());
}

}  // namespace oxlan::proc_control
