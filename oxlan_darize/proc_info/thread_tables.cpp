/*
 * Groups the threads of one process by the descriptor table they share. One function offers a
 * kcmp-based comparison, but only where thread ids under the given proc root mean the same to this
 * program; the other lists the task folder first and then sorts the threads into tables with
 * whatever comparison it is handed. Binary search over the kernel's ordering keeps comparisons
 * few, and a thread that cannot be compared ends up in a table of its own.
 */
#include "proc_info/thread_tables.hpp"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/owned_fd.hpp"
#include "proc_info/dir_entries.hpp"
#include "proc_info/errors.hpp"
#include "proc_info/process_table.hpp"
#include "proc_info/text_fields.hpp"

namespace oxlan::proc_info {

namespace fs = std::filesystem;

std::optional<TableComparer> kernel_table_comparer(const fs::path& proc_root) {
  char self[32];
  const ssize_t size = ::readlink((proc_root / "self").c_str(), self, sizeof self);
  // readlink adds no terminating null, so the text is bounded by the returned size.
  if (size <= 0 || std::string_view(self, static_cast<std::size_t>(size)) != std::to_string(::getpid())) {
    return std::nullopt;
  }
  return TableComparer([](pid_t one, pid_t other) {
    switch (::syscall(SYS_kcmp, one, other, KCMP_FILES, 0, 0)) {
      case 0:
        return TableOrder::kSame;
      case 1:
        return TableOrder::kBefore;
      case 2:
        return TableOrder::kAfter;
      // Besides -1 for a failure, kcmp can answer 3, unequal without an order, which is no use for
      // a search and so lands here too.
      default:  // ended, refused, or no such call
        return TableOrder::kUntold;
    }
  });
}

common::Expected<OtherTables> other_tables(const fs::path& proc_root, pid_t pid, pid_t shown,
                                           const TableComparer* compare, std::size_t limit) {
  const fs::path folder = proc_root / std::to_string(pid) / "task";
  const common::OwnedFd tasks(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto failure = [&folder](int error) {
    return common::Error{folder.string() + ": cannot be listed",
                         own_read_failure(error) ? ProcInfoError::kOtherFailure : ProcInfoError::kNoSuchProcess};
  };
  if (tasks.get() < 0) return failure(errno);
  OtherTables out;
  std::vector<pid_t> threads;
  const int error = for_each_entry_from(tasks.get(), 0, [&](std::string_view name, ino_t, std::uint64_t) {
    // "." and ".." are no numbers and are passed over here.
    const std::optional<pid_t> thread = parse_number<pid_t>(name);
    if (!thread) return true;
    // Tested before counting: with a limit of 4, a fifth thread sets beyond_bound while threads
    // stays 4.
    if (out.threads == limit) {
      out.beyond_bound = true;
      return false;
    }
    ++out.threads;
    threads.push_back(*thread);
    return true;
  });
  // An error after some threads were read keeps those instead of failing the call.
  if (error != 0 && threads.empty()) return failure(error);
  // Each table's threads, and the tables in the kernel's order of them (those whose place could
  // not be told are apart): each thread is placed with a few comparisons, however many there are.
  std::vector<std::size_t> ordered;
  for (const pid_t thread : threads) {
    if (thread == shown || (thread == pid && shown != pid)) continue;
    if (compare == nullptr) {
      out.tables.push_back({thread});
      continue;
    }
    // Only a certain match with the shown thread drops this one; kUntold keeps it, so its
    // descriptors are not missed.
    if ((*compare)(shown, thread) == TableOrder::kSame) continue;
    std::size_t low = 0;
    std::size_t high = ordered.size();
    bool told = true;
    bool placed = false;
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      std::vector<pid_t>& table = out.tables[ordered[middle]];
      const TableOrder order = (*compare)(table.front(), thread);
      if (order == TableOrder::kSame) {
        // A ninth sharing thread is not stored, yet counts as placed, so it opens no second entry
        // for the table.
        if (table.size() < kTableThreads) table.push_back(thread);
        placed = true;
        break;
      }
      if (order == TableOrder::kUntold) {
        told = false;
        break;
      }
      if (order == TableOrder::kBefore) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    if (placed) continue;
    out.tables.push_back({thread});
    // The list holds indexes into out.tables, which keeps listing order. With three ordered
    // tables, a thread after the middle one and before the last ends with low = 2 and goes in
    // there. An untold table stays out, since a wrong place would mislead later searches.
    if (told) ordered.insert(ordered.begin() + static_cast<std::ptrdiff_t>(low), out.tables.size() - 1);
  }
  return out;
}

}  // namespace oxlan::proc_info
