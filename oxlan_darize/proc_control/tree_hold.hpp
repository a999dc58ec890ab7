#pragma once
// Holds the processes a freeze stopped (process_tree.hpp) so that nothing runs them again while
// the hold stands, whoever sends them SIGCONT: a timer of their own, a socket set to signal
// them, a process of the same user. A stop by signal is no lock, and looking again and again
// only shortens what a SIGCONT wins. Two means do lock:
// - a cgroup made for the run and frozen (cgroup v2's cgroup.freeze, or the v1 freezer), which
//   the machine lets this program make as root, or in a delegated cgroup v2; its files are
//   opened when the hold is made, so no limit set later takes them away. The run's first process
//   starts inside it (cgroup_folder), and everything it starts with it;
// - a ptrace stop of every thread of every held process, from one thread of this program made
//   when the hold is made (the ancestor and subreaper of every process it holds), which is the
//   only thread that ever traces them.
// A process that cannot be held (traced by someone else, a cgroup write refused) fails the hold:
// the caller then stops the tree rather than let it run unwatched.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/process.hpp"
#include "proc_control/process_tree.hpp"

namespace oxlan::proc_control {

// What holds the processes.
enum class HoldMeans {
  kAny,      // the first this machine allows: cgroup v2, then the v1 freezer, then ptrace
  kCgroup2,  // a cgroup v2 made for the run, frozen through cgroup.freeze
  kFreezer,  // a cgroup of the v1 freezer made for the run
  kPtrace,   // a ptrace stop of every thread
};

// "any", "cgroup2", "freezer", "ptrace"; nothing for another word.
std::optional<HoldMeans> hold_means_from(std::string_view word);
std::string_view to_string(HoldMeans means);

// The latest a hold waits for what it asked to take effect.
using HoldDeadline = std::chrono::steady_clock::time_point;

// The hold of one run. Every operation may be called from any thread; they are carried out one
// at a time. Holds count: a process held twice (a question's hold, and a stop at the terminal
// while it waits) runs again only once both have let it go.
class TreeHold {
 public:
  virtual ~TreeHold() = default;
  // The means this hold uses.
  virtual HoldMeans means() const = 0;
  // Holds every process of `members` that is still the one the freeze stopped (processes that
  // ended are left out). Answers why not when one of them could not be held; the others may be
  // held then, and the caller stops them all (kill_held). A hold waits for what it asked to take
  // effect (a process takes a stop as it next runs) until `until` at the latest, then answers
  // that it does not.
  virtual common::Expected<void> hold(const std::vector<FrozenProcess>& members, HoldDeadline until) = 0;
  // The same with no deadline of the caller's own.
  common::Expected<void> hold(const std::vector<FrozenProcess>& members) { return hold(members, HoldDeadline::max()); }
  // Why the hold of `members` no longer stands (one of them ran again, left the hold, or could
  // not be looked at); nothing while it stands. Members that ended break nothing.
  virtual std::optional<std::string> broken(const std::vector<FrozenProcess>& members) = 0;
  // Lets `members` go once: each is then as the freeze left it (stopped, until it is sent
  // SIGCONT), once every hold of it has let it go.
  virtual void release(const std::vector<FrozenProcess>& members) = 0;
  // Kills every process the hold holds (none runs again before it dies), and everything in the
  // run's cgroup where it has one (cgroup_folder) and in the cgroups made below it
  // (cgroups_below.hpp), and lets go of what the kill leaves, so that their parents can reap them.
  virtual void kill_held() = 0;
  // The folder of the cgroup made for the run, open, for its first process to start in (and
  // with it everything that process starts): a hold is then a freeze of all of it at once, and
  // an end a kill of all of it that no fork outruns. -1 where the hold has no cgroup.
  virtual int cgroup_folder() const { return -1; }
  // The folder of the cgroup whose account of memory counts the run's (cgroup_folder()'s own, or
  // one of the v1 memory controller made beside it, which the run's first process joins too),
  // open; -1 where there is none (the memory is then read process by process).
  virtual int memory_cgroup_folder() const { return -1; }
};

// Starts a run's first process in the cgroups of `hold`, where it has them: `options` names them.
void start_inside(const TreeHold& hold, common::ProcessOptions& options);

// Everything this program started (the trees of its children), frozen and held by a run's hold
// while the program itself stays stopped (a stop typed at its terminal), then let go again.
class OwnTreesHold {
 public:
  OwnTreesHold(TreeHold& hold, std::filesystem::path proc_root) : hold_(hold), proc_root_(std::move(proc_root)) {}
  // Freezes and holds them; an error names what could not be held (release() lets go of the
  // rest).
  common::Expected<void> hold();
  // Lets them go and resumes them.
  void release();

 private:
  TreeHold& hold_;
  std::filesystem::path proc_root_;
  std::vector<FrozenProcess> frozen_;
};

// The hold of a run by `means`, looking at processes through `proc_root`; with kAny the
// strongest the machine allows. Made before the processes it will hold start. One that cannot
// be made as asked (no cgroup may be made, no thread) answers every hold() with the reason.
std::unique_ptr<TreeHold> make_tree_hold(HoldMeans means, const std::filesystem::path& proc_root);
// The hold of one run by a cgroup made for it (cgroup v2, else the v1 freezer), with its keeper,
// for a run that starts in it (cgroup_folder()): its end, and the end of this program however
// it ends (SIGKILL included: the keeper's), ends everything in it. Nothing where the machine lets
// this program make no cgroup (a user who is not root, without a delegated cgroup v2), and
// `why`, when given, says why. Either end removes the cgroup with the cgroups the agent made
// below it.
std::unique_ptr<TreeHold> make_cgroup_hold(const std::filesystem::path& proc_root, std::string* why = nullptr);
// Removes the run cgroups beside this program's own (in cgroup v2, the v1 freezer and the v1
// memory controller) whose program has gone, its keeper with it (both killed before they could):
// each that holds no process goes, with the cgroups the agent made below it that hold none. One
// whose program still runs stays, however empty. Making a hold does the same.
void remove_abandoned_holds(const std::filesystem::path& proc_root);

}  // namespace oxlan::proc_control
