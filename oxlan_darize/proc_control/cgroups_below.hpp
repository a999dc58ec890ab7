#pragma once
// The cgroups below a run's own (tree_hold.hpp). An agent that may write its cgroup (root, or the
// user of a delegated cgroup v2) can make cgroups below it and move into them: the run's own list
// of processes then no longer shows it, and a folder that holds another cannot be removed. A
// sweep reaches each of them, depth first: it does what its caller asks to the processes each
// lists, lets go of a freeze set on each, and removes each folder once the folders below it are
// gone.
//
// It enters only folders of the run's own cgroup file system, never a mount point (a bind mount
// of another part of the hierarchy, say) nor a link, and bounds its work: a pass reaches at most
// kSweptFolders folders, kSweptDepth deep, so an agent that keeps making folders cannot keep it
// busy; what lies beyond stays (the next pass, or the next start's clean-up of cgroups whose
// program has gone, takes what is empty). It allocates nothing and makes only calls that are safe
// in the child of a fork (the hold's keeper sweeps too).

#include <sys/types.h>

#include <cstddef>

namespace oxlan::proc_control {

inline constexpr std::size_t kSweptFolders = 4096;
inline constexpr int kSweptDepth = 32;

// What a sweep does to each cgroup below.
struct BelowSweep {
  bool v2 = true;
  // The processes it lists are killed (SIGKILL), or moved into the cgroup whose cgroup.procs is
  // open as `move_to`; with neither they are left where they are.
  bool kill = false;
  int move_to = -1;
  // A freeze set on it is let go: a v1 freezer cgroup frozen itself stays frozen when its parent
  // thaws, and what it holds, killed or not, never ends then.
  bool thaw = false;
  // It is removed once the folders below it are; it stays while a process is in it.
  bool remove = false;
};

struct BelowSwept {
  std::size_t listed = 0;  // threads the cgroups below listed
  bool left = false;       // some folder below stays: not removed, or not reached
};

// One pass over the cgroups below the one whose folder is open as `folder`.
BelowSwept sweep_below(int folder, const BelowSweep& sweep);

// The folder `name` inside the one open as `parent`, opened, when it is a folder of the same file
// system reached through no link and no mount point; -1 (errno set) otherwise.
int open_cgroup_below(int parent, const char* name);

// Does to each thread the cgroup open as `folder` lists (read anew) what `sweep` asks of its
// processes (kill, move_to); answers how many it listed.
std::size_t act_on_listed(int folder, const BelowSweep& sweep);

}  // namespace oxlan::proc_control
