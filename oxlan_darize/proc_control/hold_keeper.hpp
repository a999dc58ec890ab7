#pragma once
// The keeper of a run's hold cgroup (tree_hold.hpp): a process that frees what the cgroup holds
// once this program has ended, however it ended (SIGKILL included), so that a frozen tree never
// outlives the program that froze it. It waits on a pipe whose other end only this program
// holds (closed on exec, so no program it starts gets it); when that end closes, every process
// in the cgroup is killed (one held frozen where it stands), and everything in the cgroups the
// agent made below it (cgroups_below.hpp), so that nothing of a run that started in it outlives
// the program, and the cgroup folder is removed with the folders below it (so is the memory
// controller's cgroup made for the run beside it, once what it and the cgroups below it still
// list is killed too).
//
// It forks twice, so it is no child of this program, and lives in a session of its own. Its
// parent's end hands it to init, or back to this program while this program is a subreaper (a
// run goes on, on any thread): before that, it is registered as none of any run's (spawn.hpp's
// keep_out_of_runs), so nothing this program stops, holds or ends takes it, and once it has
// ended it is reaped (with its hold at the latest). Every signal is blocked in it: like this
// program, it can be ended or stopped by SIGKILL and SIGSTOP alone, and, as it is not dumpable,
// not traced by a process of the same user that is not root. A keeper that has ended or was
// stopped is no keeper: the hold then refuses to freeze (unable()). It carries no command line
// of this program's (its name is "oxlan-keeper"). The keeper uses the cgroup's files as this
// program opened them, and only calls that are safe after a fork.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/expected.hpp"

namespace oxlan::proc_control {

// The open files of the cgroup a keeper frees (it keeps copies of these descriptors; its list of
// processes it opens anew at each reading).
struct KeptCgroup {
  bool v2 = true;
  int folder = -1;  // the cgroup's folder
  int freeze = -1;  // cgroup.freeze (v2) or freezer.state (v1), readable and writable
  int kill = -1;    // cgroup.kill (v2, Linux 5.14 and later); -1 when there is none
  // The v1 memory controller's cgroup made for the run beside it, freed and removed with it
  // (empty: none).
  std::filesystem::path memory_folder;
};

class HoldKeeper {
 public:
  // Starts the keeper of the cgroup at `folder`; `proc_root` is where this program is looked at.
  static common::Expected<std::unique_ptr<HoldKeeper>> start(const KeptCgroup& cgroup,
                                                             const std::filesystem::path& folder,
                                                             const std::filesystem::path& proc_root);
  // Lets the keeper go: it frees what the cgroup still holds (nothing, once the hold has been
  // let go and its folder removed) and ends; one that was stopped is resumed to do so, and one
  // that has not ended within a second is killed.
  ~HoldKeeper();
  HoldKeeper(const HoldKeeper&) = delete;
  HoldKeeper& operator=(const HoldKeeper&) = delete;

  pid_t pid() const { return pid_; }
  // Why the keeper could not free the cgroup should this program end now (it has ended, or it
  // is stopped); nothing while it can.
  std::optional<std::string> unable() const;

 private:
  HoldKeeper(pid_t pid, std::uint64_t start_time, int pidfd, int wake, std::filesystem::path proc_root)
      : pid_(pid), start_time_(start_time), pidfd_(pidfd), wake_(wake), proc_root_(std::move(proc_root)) {}

  pid_t pid_;
  std::uint64_t start_time_;
  int pidfd_;
  int wake_;
  std::filesystem::path proc_root_;
};

}  // namespace oxlan::proc_control
