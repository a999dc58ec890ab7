#pragma once
// The processes a cgroup holds, and every cgroup below it, as their cgroup.procs files list them
// (cgroup v2, and each hierarchy of v1): where a run has a cgroup of its own, what it holds is the
// run's, wherever its processes went in the tree, whatever session or process group they joined.
// A process that starts in a cgroup stays in it, or below it, unless it is moved (which takes
// rights over the cgroup it goes to); what a process makes below the run's cgroup (as root, or in
// a delegated cgroup v2) is still the run's.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace oxlan::proc_info {

// Cgroups one reading goes through below the one it is asked about, and how deep: past either
// it fails rather than leave members unlisted.
inline constexpr std::size_t kMaxCgroupsBelow = 4096;
inline constexpr std::size_t kMaxCgroupDepth = 64;

// The numbers of a cgroup.procs text, one a line, in its order; 0 where the kernel lists a
// process of a PID namespace that the reader's does not hold. Nothing when a line is no number.
std::optional<std::vector<pid_t>> parse_cgroup_procs(std::string_view text);

// Every process in the cgroup whose folder is open at `folder` and in the cgroups below it, each
// once, in the order listed (the cgroup's own first). Each list is read through a file opened for
// this reading alone: the v1 hierarchy keeps the list it made for one open file for as long as
// that file is read again and again, so a process that joined since would be missing. An error
// says what could not be listed ("a/b/cgroup.procs: Permission denied", as the path below
// `folder`): a list that cannot be read, or is not understood, one that names a process this
// program's PID namespace does not hold, more cgroups below it than one reading takes.
common::Expected<std::vector<pid_t>> cgroup_members(int folder);

}  // namespace oxlan::proc_info
