#pragma once
// The descriptor tables of a process's threads. Threads share their process's table unless one
// was given a table of its own (unshare(CLONE_FILES), or a clone without CLONE_FILES): what it
// opens then shows in <proc_root>/<pid>/task/<tid>/fd only, never in the process's own folder,
// and every thread it starts shares that table. The kernel tells whether two threads share one
// (kcmp); where it cannot be asked, every thread counts as holding a table of its own.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "common/expected.hpp"

namespace oxlan::proc_info {

// How the descriptor tables of two threads compare: the same, or one ordered before the other
// (an order that holds while both live); kUntold when it cannot be told (one has ended, or the
// system cannot compare them).
enum class TableOrder { kSame, kBefore, kAfter, kUntold };
// Compares the tables of two threads, by their ids in this program's process id namespace.
using TableComparer = std::function<TableOrder(pid_t, pid_t)>;

// The kernel's comparison, for the proc root of this program's own process id namespace (whose
// "self" names this program); nothing for any other root (a made-up one, or another namespace's,
// whose numbers name other processes here).
std::optional<TableComparer> kernel_table_comparer(const std::filesystem::path& proc_root);

// Threads of one table kept as those to read it through, should the first end meanwhile.
inline constexpr std::size_t kTableThreads = 8;

// The tables of a process's threads other than the one its thread `shown` holds.
struct OtherTables {
  // One entry per table: threads that share it, in listing order (at most kTableThreads).
  std::vector<std::vector<pid_t>> tables;
  std::size_t threads = 0;    // threads listed, `shown` too
  bool beyond_bound = false;  // the process runs more threads than `limit`
};
// Lists <proc_root>/<pid>/task and groups its threads other than `shown` (and than the main
// thread, when `shown` is not it: a main thread that has ended holds nothing) by table, at most
// `limit` threads. `compare`: none compares nothing, every other thread then a table of its own.
// kNoSuchProcess when the process has gone; kOtherFailure when this program could not list it.
common::Expected<OtherTables> other_tables(const std::filesystem::path& proc_root, pid_t pid, pid_t shown,
                                           const TableComparer* compare, std::size_t limit);

}  // namespace oxlan::proc_info
