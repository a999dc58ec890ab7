#include "proc_info/memory_tracker.hpp"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "proc_info/errors.hpp"
#include "proc_info/proc_files.hpp"
#include "proc_info/process_table.hpp"
#include "proc_info/text_fields.hpp"

namespace oxlan::proc_info {

namespace {

// Readings and trees past which those not counted for a minute are forgotten.
constexpr std::size_t kMaxReadings = 4096;
constexpr double kForgetReadingsAfter = 60.0;
// A member whose resident size or faulted pages moved by more than this share of what it held
// at its reading (and by more than kMovedFloorKib) has the tree read again.
constexpr std::uint64_t kMovedShare = 16;
constexpr std::uint64_t kMovedFloorKib = 4096;
// The most of a member's mappings read by mapping (some twenty lines each).
constexpr std::size_t kSmapsBytes = std::size_t{8} << 20;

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

std::optional<MappedShares> parse_smaps(std::string_view smaps) {
  MappedShares shares;
  std::optional<FileId> file;  // of the mapping whose figures follow, when it is a shared one
  bool segment = false;        // that file is a SysV segment: its inode is the segment's id
  bool any = false;
  for (std::size_t pos = 0; pos < smaps.size();) {
    std::size_t end = smaps.find('\n', pos);
    if (end == std::string_view::npos) end = smaps.size();
    const std::vector<std::string_view> words = split_words(smaps.substr(pos, end - pos));
    pos = end + 1;
    if (words.empty()) continue;
    if (words[0].back() != ':') {
      // "start-end perms offset major:minor inode [path]"
      file.reset();
      segment = false;
      if (words.size() < 5 || words[0].find('-') == std::string_view::npos || words[1].size() != 4) continue;
      const std::size_t colon = words[3].find(':');
      if (colon == std::string_view::npos) continue;
      const auto device_major = parse_number<unsigned>(words[3].substr(0, colon), 16);
      const auto device_minor = parse_number<unsigned>(words[3].substr(colon + 1), 16);
      const auto inode = parse_number<std::uint64_t>(words[4]);
      if (words[1][3] != 's' || !device_major || !device_minor || !inode) continue;
      // A SysV segment is named for its key ("/SYSV%08x (deleted)"); its inode is its id, which
      // may be 0.
      if (words.size() == 7 && words[5].size() == 13 && words[5].starts_with("/SYSV") && words[6] == "(deleted)") {
        file = FileId{0, *inode};
        segment = true;
      } else if (*inode != 0) {
        file = FileId{static_cast<std::uint64_t>(makedev(*device_major, *device_minor)), *inode};
      }
      continue;
    }
    if (words[0] != "Pss:" || words.size() < 2) continue;
    const auto kib = parse_number<std::uint64_t>(words[1]);
    // A total past 2^64 kB is no kernel's, and wrapped round it would read as little.
    if (!kib || *kib > std::numeric_limits<std::uint64_t>::max() - shares.pss_kib) return std::nullopt;
    any = true;
    shares.pss_kib += *kib;
    if (file) (segment ? shares.shared_segments[file->second] : shares.shared_files[*file]) += *kib;
  }
  if (!any && !smaps.empty()) return std::nullopt;
  return shares;
}

MemoryTracker::MemoryTracker(std::filesystem::path proc_root, const common::Clock& clock)
    : proc_root_(std::move(proc_root)), clock_(clock) {}

MemoryTracker::Reading MemoryTracker::read(const ProcessEntry& member, bool by_mapping, double now) const {
  Reading reading;
  reading.rss_pages = member.rss_pages;
  reading.faults = member.faults;
  reading.pass = passes_;
  reading.used = now;
  // A main thread that has ended keeps no memory: the thread that speaks for the process shows it.
  const std::filesystem::path folder = process_folder(proc_root_, member).path();
  if (by_mapping) {
    if (const common::Expected<std::string> text = read_proc_file(folder / "smaps", kSmapsBytes)) {
      if (std::optional<MappedShares> shares = parse_smaps(*text)) {
        reading.shared_files = std::move(shares->shared_files);
        for (const auto& [id, kib] : shares->shared_segments)
          (*reading.shared_files)[{kSharedSegmentDevice, id}] += kib;
        // Cut short, its figures are partial: the share is the rollup's, and the files it maps
        // past the cut count whole.
        if (text->size() < kSmapsBytes) {
          reading.pss_kib = shares->pss_kib;
          return reading;
        }
      }
    }
  }
  if (const common::Expected<std::string> text = read_proc_file(folder / "smaps_rollup", 16384)) {
    reading.pss_kib = parse_pss_kib(*text);
    reading.shmem_kib = parse_status_number(*text, "Pss_Shmem:");
  } else if (text.error_code() == ProcInfoError::kNoSuchProcess) {
    // Ended since the table listed it, or ending with its memory given back: it holds nothing,
    // not the resident size the table showed (a busy machine widens that gap, and a tree whose
    // members end together would pass its limit as they do).
    const std::optional<ProcessEntry> now = read_proc_stat(proc_root_, member.pid);
    if (!now || now->start_time != member.start_time || now->ended() || now->exiting()) reading.pss_kib = 0;
  }
  return reading;
}

double MemoryTracker::tree_mb(const std::vector<ProcessEntry>& members, const std::vector<HeldFile>& held) {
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
  // before it began, the largest first. While the tree holds memory files, a member that maps
  // shared memory and was read as a whole is read again by mapping.
  const auto untold = [&held](const Reading& reading) {
    return !held.empty() && reading.pss_kib && !reading.shared_files && reading.shmem_kib.value_or(1) != 0;
  };
  std::vector<std::pair<bool, const ProcessEntry*>> due;
  for (const ProcessEntry& member : members) {
    const auto found = readings_.find(Key{member.pid, member.start_time});
    if (found == readings_.end()) {
      due.emplace_back(true, &member);
    } else if ((tree.pass && found->second.pass < *tree.pass) || untold(found->second)) {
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
    readings_[Key{member->pid, member->start_time}] = read(*member, !held.empty(), now);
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
  // What a held file holds beyond the pages of it that the members' shares count already.
  for (const HeldFile& file : held) {
    std::uint64_t mapped_kib = 0;
    for (const ProcessEntry& member : members) {
      const auto found = readings_.find(Key{member.pid, member.start_time});
      if (found == readings_.end() || !found->second.pss_kib || !found->second.shared_files) continue;
      if (const auto share = found->second.shared_files->find(file.id); share != found->second.shared_files->end()) {
        mapped_kib += share->second;
      }
    }
    if (file.allocated_kib > mapped_kib) total_kib += file.allocated_kib - mapped_kib;
  }
  if (readings_.size() > kMaxReadings || trees_.size() > kMaxReadings) forget_old(now);
  return static_cast<double>(total_kib) / 1024.0;
}

void MemoryTracker::forget_old(double now) {
  std::erase_if(readings_, [now](const auto& item) { return now - item.second.used > kForgetReadingsAfter; });
  std::erase_if(trees_, [now](const auto& item) { return now - item.second.used > kForgetReadingsAfter; });
}

}  // namespace oxlan::proc_info
