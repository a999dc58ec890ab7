/*
 * Keeps the runs this program has started and decides which run a child of this program belongs
 * to. A run is counted before its child starts, entered once the child exists and left once it is
 * reaped; that count switches the subreaper setting which brings orphans back here. RunMembers
 * copies the other runs and reads the cgroup lists once, when it is built, then judges children
 * against that snapshot. The registry's methods take no lock themselves, while the three free
 * functions at the end do.
 */
#include "proc_control/run_registry.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/owned_fd.hpp"
#include "proc_control/process_tree.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/cgroup_members.hpp"
#include "proc_info/errors.hpp"
#include "proc_info/process_table.hpp"

namespace oxlan::proc_control {

namespace fs = std::filesystem;
using common::Expected;
using proc_info::ProcessEntry;

// At 100 ticks a second a tick is 10,000,000 ns, so 25,000,000 ns gives 2 rounded down and 3
// rounded up. Rounding a run's start down and its end up keeps processes from those partly elapsed
// ticks inside its window.
std::uint64_t boot_ticks(bool round_up) {
  static const long hz = [] {
    const long value = ::sysconf(_SC_CLK_TCK);
    return value > 0 ? value : 100;
  }();
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
  const auto per_tick = static_cast<std::uint64_t>(1'000'000'000 / hz);
  return round_up ? (ns + per_tick - 1) / per_tick : ns / per_tick;
}

RunRegistry& RunRegistry::instance() {
  static RunRegistry registry;
  return registry;
}

void RunRegistry::before_spawn() {
  // Only the step from 0 to 1 goes on. A second start would read back the setting made here, take
  // it for the host's, and release() would then leave it on.
  if (unreaped_++ > 0) return;
  int was = 0;
  ::prctl(PR_GET_CHILD_SUBREAPER, &was, 0, 0, 0);
  host_subreaper_ = was != 0;
  if (!host_subreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

// Leaves unreaped_ alone, as before_spawn() has counted this child already. Ids start at 1, so a
// caller can use 0 for no run.
std::uint64_t RunRegistry::enter(pid_t child, std::uint64_t start_ticks, bool stop_leftovers, int cgroup_procs) {
  RunRecord record;
  record.id = next_id_++;
  record.child = child;
  record.start_ticks = start_ticks;
  record.stop_leftovers = stop_leftovers;
  record.cgroup_procs = cgroup_procs;
  records_.push_back(record);
  return record.id;
}

RunRecord* RunRegistry::find(std::uint64_t id) {
  for (RunRecord& record : records_) {
    if (record.id == id) return &record;
  }
  return nullptr;
}

// To be called once per run: a record that is kept can still be found, and a second call would
// lower the count again. An unknown id changes nothing.
void RunRegistry::leave(std::uint64_t id) {
  RunRecord* record = find(id);
  if (record == nullptr) return;
  // An end set earlier, when the leftovers were dealt with, stands; a later one would stretch the
  // window.
  if (!record->end_ticks) record->end_ticks = boot_ticks(true);
  record->child_reaped = true;
  release();
  // Looks at every record, since the run leaving now may be the last one that held an older record
  // here. A keeping run that ended at tick 500 stays while an unreaped run started at 480, and
  // goes when the only one left started at 520.
  records_.remove_if([&](const RunRecord& ended) {
    if (!ended.child_reaped) return false;
    if (ended.stop_leftovers) return true;
    return std::none_of(records_.begin(), records_.end(), [&](const RunRecord& other) {
      return !other.child_reaped && other.start_ticks <= *ended.end_ticks;
    });
  });
}

// Undoes one before_spawn(), for a failed start or a reaped child. The test for zero keeps the
// unsigned count from wrapping.
void RunRegistry::release() {
  if (unreaped_ > 0 && --unreaped_ == 0 && !host_subreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

namespace {

// Adds the processes listed in the cgroup.procs open at `procs`, read from its start, to `into`;
// read through a file opened again for this reading where `proc_root` links to it: the v1
// hierarchy keeps the list it made for an open file while that file is read again and again, so
// a process that joined since (every child of a member forked since) would be missing.
void add_listed(int procs, const fs::path& proc_root, std::unordered_set<pid_t>& into) {
  const common::OwnedFd fresh(
      ::open((proc_root / "self" / "fd" / std::to_string(procs)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const int from = fresh.get() >= 0 ? fresh.get() : procs;
  std::string listed;
  char buffer[4096];
  for (;;) {
    // Reading by offset starts at 0 whatever was read before, and does not move the position of a
    // descriptor that is used again later.
    const ssize_t got = ::pread(from, buffer, sizeof buffer, static_cast<off_t>(listed.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    listed.append(buffer, static_cast<std::size_t>(got));
  }
  for (const pid_t pid : proc_info::parse_cgroup_procs(listed).value_or(std::vector<pid_t>{})) {
    if (pid > 0) into.insert(pid);
  }
}

}  // namespace

RunMembers::RunMembers(const RunRegistry& registry, const RunRecord& run, fs::path proc_root)
    : run_(run), proc_root_(std::move(proc_root)), our_group_(::getpgrp()), kept_out_(registry.kept_out()) {
  for (const RunRecord& other : registry.records()) {
    if (other.id == run.id) continue;
    others_.push_back(other);
    // Reaped runs count here too: what they left may still carry the child's number as its group
    // or session.
    foreign_ids_.insert(other.child);
    // Once reaped, a child's number can be given to a new process, so only unreaped children are
    // ruled out by number.
    if (!other.child_reaped) other_children_.insert(other.child);
    // A process in the cgroup of a run still going is that run's, however it left its tree.
    if (!other.child_reaped && other.cgroup_procs >= 0) {
      add_listed(other.cgroup_procs, proc_root_, in_other_cgroups_);
    }
  }
  if (!run.child_reaped && run.cgroup_procs >= 0) add_listed(run.cgroup_procs, proc_root_, in_own_cgroup_);
}

std::optional<std::vector<FrozenProcess>> RunMembers::roots() const {
  const std::optional<std::vector<ProcessEntry>> entries = root_entries();
  if (!entries) return std::nullopt;
  std::vector<FrozenProcess> found;
  for (const ProcessEntry& entry : *entries) found.push_back(FrozenProcess{entry.pid, entry.start_time});
  return found;
}

// An empty list means the run has no roots, while std::nullopt means that could not be found out;
// callers must keep the two apart.
std::optional<std::vector<ProcessEntry>> RunMembers::root_entries() const {
  const Expected<std::vector<pid_t>> children = own_children(proc_root_);
  if (!children) return std::nullopt;
  std::vector<ProcessEntry> found;
  const common::OwnedFd dir(::open(proc_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  for (const pid_t child : *children) {
    Expected<ProcessEntry> entry = proc_info::read_stat_at(dir.get(), child);
    if (!entry) {
      // This failure voids the whole answer, because a shortened list would pass for a run with
      // fewer processes. A child that fails with another code is skipped.
      if (entry.error_code() == proc_info::ProcInfoError::kOtherFailure) return std::nullopt;
      continue;
    }
    if (belongs(*entry)) found.push_back(std::move(*entry));
  }
  return found;
}

// The order matters: exact identities come first, then cgroups, and only a child none of these
// settle is judged by group, session and time.
bool RunMembers::belongs(const ProcessEntry& child) const {
  // Not yet reaped, the run's child still holds its number.
  if (child.pid == run_.child) return child.start_time >= run_.start_ticks;
  if (kept_out_.contains({child.pid, child.start_time})) return false;
  if (other_children_.contains(child.pid)) return false;
  // A cgroup says whose a process is, whatever time it started in and whatever session it is in.
  if (in_own_cgroup_.contains(child.pid)) return child.group != our_group_;
  if (in_other_cgroups_.contains(child.pid)) return false;
  return child.group == run_.child || orphan_of_this_run(child);
}

// For an entry started at tick 300, a run with the window 200 to 250 has no say, but one with 200
// to 400 that keeps its leftovers rules it out. Between two unfinished runs that both started at
// tick 200, the lower id takes it.
bool RunMembers::orphan_of_this_run(const ProcessEntry& entry) const {
  if (entry.group == our_group_ || entry.start_time < run_.start_ticks) return false;
  if (foreign_ids_.contains(entry.group) || foreign_ids_.contains(entry.session)) return false;
  return std::none_of(others_.begin(), others_.end(), [&](const RunRecord& other) {
    if (other.start_ticks > entry.start_time) return false;
    const bool going = !other.end_ticks || entry.start_time <= *other.end_ticks;
    if (!going) return false;
    if (!other.stop_leftovers) return true;
    // Both end their leftovers: the elder of the two takes it.
    return !other.end_ticks && std::pair(other.start_ticks, other.id) < std::pair(run_.start_ticks, run_.id);
  });
}

// Takes the registry's mutex, which one thread cannot lock twice, so it must not be called with
// that mutex held. The start time ties the entry to one process, so a later one with the same
// number is not kept out.
void keep_out_of_runs(pid_t pid, std::uint64_t start_time) {
  auto& registry = RunRegistry::instance();
  const std::lock_guard lock(registry.mutex());
  registry.keep_out(pid, start_time);
}

void end_keep_out(pid_t pid, std::uint64_t start_time) {
  auto& registry = RunRegistry::instance();
  const std::lock_guard lock(registry.mutex());
  registry.end_keep_out(pid, start_time);
}

bool kept_out_of_runs(pid_t pid, std::uint64_t start_time) {
  auto& registry = RunRegistry::instance();
  const std::lock_guard lock(registry.mutex());
  return registry.kept_out().contains({pid, start_time});
}

}  // namespace oxlan::proc_control
