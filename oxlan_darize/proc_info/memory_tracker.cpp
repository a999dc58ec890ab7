#include "proc_info/memory_tracker.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "proc_info/proc_files.hpp"

namespace oxlan::proc_info {

namespace {

// Readings and trees past which those not asked for in a minute are forgotten.
constexpr std::size_t kMaxReadings = 4096;
constexpr double kForgetReadingsAfter = 60.0;
// A resident size that moved by more than this share of itself (and by more than
// kMovedFloorBytes) since its reading is read again.
constexpr std::uint64_t kMovedShare = 16;
constexpr std::uint64_t kMovedFloorBytes = 4u << 20;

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

  // A member that left since the last look leaves its share of what it shared to the others.
  std::vector<pid_t> pids;
  pids.reserve(members.size());
  for (const ProcessEntry& member : members) pids.push_back(member.pid);
  std::sort(pids.begin(), pids.end());
  std::vector<pid_t>& before = members_[Key{members.front().pid, members.front().start_time}];
  const bool someone_left = !std::includes(pids.begin(), pids.end(), before.begin(), before.end());
  before = pids;

  // Which readings are due, those never read first, then the largest.
  std::vector<std::pair<bool, const ProcessEntry*>> due;
  for (const ProcessEntry& member : members) {
    const auto found = readings_.find(Key{member.pid, member.start_time});
    if (found == readings_.end()) {
      due.emplace_back(true, &member);
      continue;
    }
    const Reading& reading = found->second;
    const std::uint64_t moved = member.rss_pages > reading.rss_pages ? member.rss_pages - reading.rss_pages
                                                                     : reading.rss_pages - member.rss_pages;
    const std::uint64_t floor_pages = kMovedFloorBytes / 1024 / kib_per_page;
    const bool moved_much = moved > std::max(floor_pages, reading.rss_pages / kMovedShare);
    if (someone_left || moved_much || now - reading.at >= kPssMaxAge) due.emplace_back(false, &member);
  }
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first;
    return a.second->rss_pages > b.second->rss_pages;
  });
  if (due.size() > kPssReadsPerLook) due.resize(kPssReadsPerLook);
  for (const auto& [never_read, member] : due) {
    readings_[Key{member->pid, member->start_time}] = Reading{member->rss_pages, read_pss_kib(member->pid), now, now};
  }

  std::uint64_t total_kib = 0;
  for (const ProcessEntry& member : members) {
    const std::uint64_t resident_kib = member.rss_pages * kib_per_page;
    const auto found = readings_.find(Key{member.pid, member.start_time});
    if (found == readings_.end()) {
      total_kib += resident_kib;  // not read yet: all it holds
      continue;
    }
    Reading& reading = found->second;
    reading.used = now;
    if (!reading.pss_kib) {
      total_kib += resident_kib;  // refused: all it holds
      continue;
    }
    // What the resident size gained since the reading is taken as the process's own.
    const std::uint64_t read_kib = reading.rss_pages * kib_per_page;
    const std::uint64_t pss = *reading.pss_kib;
    total_kib +=
        resident_kib >= read_kib ? pss + (resident_kib - read_kib) : pss - std::min(pss, read_kib - resident_kib);
  }
  if (readings_.size() > kMaxReadings || members_.size() > kMaxReadings) forget_old(now);
  return static_cast<double>(total_kib) / 1024.0;
}

void MemoryTracker::forget_old(double now) {
  std::erase_if(readings_, [now](const auto& item) { return now - item.second.used > kForgetReadingsAfter; });
  // The trees are not timed: past the bound they are forgotten, and their next look counts no
  // member as having left.
  if (members_.size() > kMaxReadings) members_.clear();
}

}  // namespace oxlan::proc_info
