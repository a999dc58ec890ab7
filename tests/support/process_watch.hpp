#pragma once
// Waiting on live processes in tests: a condition polled until it holds, and the members of a
// process tree that are still alive.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "proc_info/process_table.hpp"

namespace oxlan::testing {

// Polls until `done` holds; false at the deadline (a generous one: it only bounds a failure).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Every live process below `root` or in the process group it leads, `root` itself left out.
inline std::set<pid_t> live_members(pid_t root) {
  std::set<pid_t> found;
  const auto table = proc_info::ProcessTable::scan(proc_info::kSystemProcRoot);
  if (!table) return found;
  for (const pid_t pid : table->descendants(root)) {
    const proc_info::ProcessEntry* entry = table->find(pid);
    if (entry != nullptr && !entry->ended()) found.insert(pid);
  }
  for (const auto& [pid, entry] : table->entries()) {
    if (entry.group == root && !entry.ended() && pid != root) found.insert(pid);
  }
  return found;
}

}  // namespace oxlan::testing
