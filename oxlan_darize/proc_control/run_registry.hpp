#pragma once
// The registry of this program's runs, and which of its children belong to one: the launcher's
// own (spawn.cpp, run_end.cpp, reaping.cpp), not for callers, who go through spawn.hpp.
//
// See spawn.hpp for the rules. The registry knows every run of this program (child pid, time
// window, whether it stops its leftovers); it is what lets one run tell its own orphans from
// another run's. One mutex covers starting a child and registering it (so a freshly started
// child of another thread is never taken for an orphan) and a run's leftover kill (so two runs
// ending at once never both claim the same process).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "proc_control/process_tree.hpp"
#include "proc_info/process_table.hpp"

namespace oxlan::proc_control {

// What /proc/<pid>/stat counts a start time in: clock ticks since boot.
std::uint64_t boot_ticks(bool round_up);

struct RunRecord {
  std::uint64_t id = 0;
  pid_t child = -1;  // the task's first process, leader of the run's own process group
  std::uint64_t start_ticks = 0;
  std::optional<std::uint64_t> end_ticks;  // set when the run's leftovers are dealt with
  bool stop_leftovers = true;
  bool child_reaped = false;
  // The cgroup.procs of the cgroup the run started in (the run's own descriptor, open until its
  // child is reaped); -1 where it started in none. What is in it is the run's and no other's.
  int cgroup_procs = -1;
};

class RunRegistry {
 public:
  static RunRegistry& instance();
  std::mutex& mutex() { return mutex_; }

  // The rest is called with mutex() held.

  // Orphans come back to us while any run is active. A program that already was a subreaper
  // (a container's init) keeps that setting; otherwise it is cleared when the last run ends.
  void before_spawn();
  void spawn_failed() { release(); }

  std::uint64_t enter(pid_t child, std::uint64_t start_ticks, bool stop_leftovers, int cgroup_procs = -1);

  RunRecord* find(std::uint64_t id);
  const std::list<RunRecord>& records() const { return records_; }
  // Processes of this program's own that no run takes (keep_out_of_runs).
  const std::set<std::pair<pid_t, std::uint64_t>>& kept_out() const { return kept_out_; }
  void keep_out(pid_t pid, std::uint64_t start_time) { kept_out_.insert({pid, start_time}); }
  void end_keep_out(pid_t pid, std::uint64_t start_time) { kept_out_.erase({pid, start_time}); }

  // After the run's child is reaped. A run that stopped its leftovers is forgotten at once.
  // One that keeps them is remembered while a run still active overlaps its time window: an
  // orphan from that window may be the kept one's, and must not be taken by the other.
  void leave(std::uint64_t id);

 private:
  void release();

  std::mutex mutex_;
  std::list<RunRecord> records_;
  std::uint64_t next_id_ = 1;
  std::size_t unreaped_ = 0;  // children started (or being started) and not yet reaped
  bool host_subreaper_ = false;
  std::set<std::pair<pid_t, std::uint64_t>> kept_out_;
};

// Which of this program's own children belong to one run (see spawn.hpp for the rules): every
// process of the run is one of them or below one.
class RunMembers {
 public:
  RunMembers(const RunRegistry& registry, const RunRecord& run, std::filesystem::path proc_root);

  // The run's roots as they stand: the run's child while it is not reaped, and the orphans of the
  // run that came back to us, ended ones (not reaped yet) included; nothing when this program's
  // children cannot be read.
  std::optional<std::vector<FrozenProcess>> roots() const;

  // The same roots as they were read.
  std::optional<std::vector<proc_info::ProcessEntry>> root_entries() const;

  // Whether `child`, a child of this program, belongs to the run.
  bool belongs(const proc_info::ProcessEntry& child) const;

 private:
  // A child of ours that we did not start: an orphan reparented to us. It is this run's when
  // it started during the run, is not in our own process group (where the host program's own
  // children are) nor in another run's group or session, no run that keeps its leftovers by
  // choice could have left it, and of the runs still going that ended their leftovers (and
  // could have left it), this one started first. An orphan that two such runs could have left
  // is a leftover either way: the first run takes it, so a run that starts later (a helper the
  // watch runs, say) never ends a process its elder is still watching, and the elder's hold and
  // end never miss one because a helper ran when it started.
  bool orphan_of_this_run(const proc_info::ProcessEntry& entry) const;

  RunRecord run_;
  std::filesystem::path proc_root_;
  pid_t our_group_;
  std::vector<RunRecord> others_;
  std::unordered_set<pid_t> foreign_ids_;
  std::unordered_set<pid_t> other_children_;
  // The processes in the run's own cgroup, and in the cgroups of the other runs still going.
  std::unordered_set<pid_t> in_own_cgroup_;
  std::unordered_set<pid_t> in_other_cgroups_;
  std::set<std::pair<pid_t, std::uint64_t>> kept_out_;
};

}  // namespace oxlan::proc_control
