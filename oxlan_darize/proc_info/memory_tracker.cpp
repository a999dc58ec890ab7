#include "proc_info/memory_tracker.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "proc_info/proc_files.hpp"

namespace oxlan::proc_info {

namespace {

// Readings and trees past which those not counted for a minute are forgotten.
constexpr std::size_t kMaxReadings = 4096;
constexpr double kForgetReadingsAfter = 60.0;
// A member whose resident size or faulted pages moved by more than this share of what it held
// at its reading (and by more than kMovedFloorKib) has the tree read again.
constexpr std::uint64_t kMovedShare = 16;
constexpr std::uint64_t kMovedFloorKib = 4096;

std::uint64_t page_kib() {
  static const std::uint64_t kib = [] {
    const long bytes = ::sysconf(_SC_PAGESIZE);
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) / 1024 : 4;
  }();
  return kib;
}

}  // namespace

std::optional<std::uint64_t> parse_pss_kib(std::string_view smaps_rollup) {
  return parse_status_number(smaps_rollup, "Pss:");
}

MemoryTracker::MemoryTracker(std::filesystem::path proc_root, const common::Clock& clock)
    : proc_root_(std::move(proc_root)), clock_(clock) {}

std::optional<std::uint64_t> MemoryTracker::read_pss_kib(pid_t pid) const {
  const common::Expected<std::string> text = read_proc_file(proc_root_ / std::to_string(pid) / "smaps_rollup", 16384);
  if (!text) return std::nullopt;
  return parse_pss_kib(*text);
}

double MemoryTracker::tree_mb(const std::vector<ProcessEntry>& members) {
  if (members.empty()) return 0.0;
  const double now = clock_.monotonic();
  const std::uint64_t kib_per_page = page_kib();
  const std::lock_guard lock(mutex_);

  Tree& tree = trees_[Key{members.front().pid, members.front().start_time}];
  tree.used = now;
  std::vector<pid_t> pids;
  pids.reserve(members.size());
  for (const ProcessEntry& member : members) pids.push_back(member.pid);
  std::sort(pids.begin(), pids.end());
  const bool someone_left = !std::includes(pids.begin(), pids.end(), tree.members.begin(), tree.members.end());
  const bool someone_joined = !std::includes(tree.members.begin(), tree.members.end(), pids.begin(), pids.end());
  tree.members = std::move(pids);

  // How a member moved since its reading, in kibibytes: what it gained (negative: gave back),
  // in resident pages or in pages it faulted in, whichever is more; and how far either moved.
  struct Change {
    long long gained = 0;
    long long moved = 0;
  };
  const auto change_of = [kib_per_page](const ProcessEntry& member, const Reading& reading) {
    const auto page = static_cast<long long>(kib_per_page);
    const long long resident =
        (static_cast<long long>(member.rss_pages) - static_cast<long long>(reading.rss_pages)) * page;
    const long long faulted =
        member.faults > reading.faults ? static_cast<long long>(member.faults - reading.faults) * page : 0;
    return Change{std::max(resident, faulted), std::max(std::llabs(resident), faulted)};
  };
  bool moved = false;
  for (const ProcessEntry& member : members) {
    const auto found = readings_.find(Key{member.pid, member.start_time});
    if (found == readings_.end()) continue;
    const auto held_kib = static_cast<long long>(found->second.rss_pages * kib_per_page);
    const long long bound =
        std::max(static_cast<long long>(kMovedFloorKib), held_kib / static_cast<long long>(kMovedShare));
    if (change_of(member, found->second).moved > bound) moved = true;
  }
  if (!tree.pass &&
      (someone_left || someone_joined || moved || !tree.last_pass || now - *tree.last_pass >= kPssMaxAge)) {
    tree.pass = ++passes_;
    tree.last_pass = now;
  }

  // Which members are read now: the new ones first, then (during a whole reading) those read
  // before it began, the largest first.
  std::vector<std::pair<bool, const ProcessEntry*>> due;
  for (const ProcessEntry& member : members) {
    const auto found = readings_.find(Key{member.pid, member.start_time});
    if (found == readings_.end()) {
      due.emplace_back(true, &member);
    } else if (tree.pass && found->second.pass < *tree.pass) {
      due.emplace_back(false, &member);
    }
  }
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first;
    return a.second->rss_pages > b.second->rss_pages;
  });
  const bool whole = due.size() <= kPssReadsPerLook;
  if (!whole) due.resize(kPssReadsPerLook);
  for (const auto& [never_read, member] : due) {
    readings_[Key{member->pid, member->start_time}] =
        Reading{member->rss_pages, member->faults, read_pss_kib(member->pid), passes_, now};
  }
  if (whole) tree.pass.reset();

  std::uint64_t total_kib = 0;
  for (const ProcessEntry& member : members) {
    const std::uint64_t resident_kib = member.rss_pages * kib_per_page;
    const auto found = readings_.find(Key{member.pid, member.start_time});
    if (found == readings_.end() || !found->second.pss_kib) {
      total_kib += resident_kib;  // not read yet, or refused: all it holds
      if (found != readings_.end()) found->second.used = now;
      continue;
    }
    Reading& reading = found->second;
    reading.used = now;
    const long long share = static_cast<long long>(*reading.pss_kib) + change_of(member, reading).gained;
    total_kib += static_cast<std::uint64_t>(std::max(0LL, share));
  }
  if (readings_.size() > kMaxReadings || trees_.size() > kMaxReadings) forget_old(now);
  return static_cast<double>(total_kib) / 1024.0;
}

void MemoryTracker::forget_old(double now) {
  std::erase_if(readings_, [now](const auto& item) { return now - item.second.used > kForgetReadingsAfter; });
  std::erase_if(trees_, [now](const auto& item) { return now - item.second.used > kForgetReadingsAfter; });
}

}  // namespace oxlan::proc_info
