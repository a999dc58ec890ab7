#pragma once
// A process tree walked from its root, whatever tells the children of a process.

#include <deque>
#include <unordered_set>
#include <utility>
#include <vector>

#include "proc_info/process_table.hpp"
#include "sensor/monitor_records.hpp"

namespace oxlan::sensor {

// Every process below `root`, parents before their children, at most the walk limit; each id
// once, so a loop in the parent links ends. `children_of(pid)` answers a vector of ChildProcess.
template <class ChildrenOf>
std::vector<ChildProcess> walk_below(int root, ChildrenOf&& children_of) {
  std::vector<ChildProcess> out;
  std::unordered_set<int> seen{root};
  std::deque<int> pending{root};
  while (!pending.empty() && out.size() < proc_info::kMaxTreeProcesses) {
    const int parent = pending.front();
    pending.pop_front();
    for (ChildProcess& child : children_of(parent)) {
      if (out.size() >= proc_info::kMaxTreeProcesses) break;
      if (!seen.insert(child.pid).second) continue;
      pending.push_back(child.pid);
      out.push_back(std::move(child));
    }
  }
  return out;
}

}  // namespace oxlan::sensor
