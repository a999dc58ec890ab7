#include "proc_info/memory_tracker.hpp"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proc_info/errors.hpp"
#include "proc_info/proc_files.hpp"
#include "proc_info/process_table.hpp"
#include "proc_info/text_fields.hpp"

namespace oxlan::proc_info {

namespace {

// Readings and trees past which those not counted for a minute are forgotten.
constexpr std::size_t kMaxReadings = 4096;
constexpr double kForgetReadingsAfter = 60.0;
// A tree whose figure may be off by more than this share of it (and by more than kMarginFloorKib)
// since its last whole reading is read whole again.
constexpr std::uint64_t kMarginShare = 16;
constexpr std::uint64_t kMarginFloorKib = 4096;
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

namespace {

// How a member moved since its reading, in kibibytes: what it gained (negative: gave back), in
// resident pages or in pages it faulted in, whichever is more; and how far either moved, which is
// how far its figure may be off.
struct Change {
  long long gained = 0;
  long long moved = 0;
};
Change change_of(const ProcessEntry& member, std::uint64_t rss_pages, std::uint64_t faults) {
  const auto page = static_cast<long long>(page_kib());
  const long long resident = (static_cast<long long>(member.rss_pages) - static_cast<long long>(rss_pages)) * page;
  const long long faulted = member.faults > faults ? static_cast<long long>(member.faults - faults) * page : 0;
  return Change{std::max(resident, faulted), std::max(std::llabs(resident), faulted)};
}

}  // namespace

std::uint64_t MemoryTracker::counted_kib(const ProcessEntry& member, const Reading* reading) {
  if (reading == nullptr || !reading->pss_kib) return member.rss_pages * page_kib();
  // What a member gave back counts on until the tree is read: pages it no longer maps may be
  // mapped by others, whose shares of them grew as its fell.
  const long long gained = change_of(member, reading->rss_pages, reading->faults).gained;
  return *reading->pss_kib + static_cast<std::uint64_t>(std::max(0LL, gained));
}

double MemoryTracker::tree_mb(const std::vector<ProcessEntry>& members, const std::vector<HeldFile>& held) {
  if (members.empty()) return 0.0;
  const double now = clock_.monotonic();
  const std::lock_guard lock(mutex_);

  Tree& tree = trees_[Key{members.front().pid, members.front().start_time}];
  tree.used = now;
  std::vector<std::pair<Key, const ProcessEntry*>> listed;
  listed.reserve(members.size());
  for (const ProcessEntry& member : members) listed.emplace_back(Key{member.pid, member.start_time}, &member);
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  listed.erase(
      std::unique(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
      listed.end());

  // Those that left count on what they counted at the last look; those that joined are read now.
  std::vector<const ProcessEntry*> joined;
  {
    auto was = tree.members.begin();
    for (const auto& [key, member] : listed) {
      for (; was != tree.members.end() && was->first < key; ++was) {
        tree.carried_kib += was->second;
        tree.margin_kib += was->second;
      }
      if (was != tree.members.end() && was->first == key) {
        ++was;
      } else {
        joined.push_back(member);
      }
    }
    for (; was != tree.members.end(); ++was) {
      tree.carried_kib += was->second;
      tree.margin_kib += was->second;
    }
  }

  bool whole = !tree.last_pass || now - *tree.last_pass >= kPssMaxAge;
  // While the tree holds memory files, a member that maps shared memory and was read as a whole is
  // read again by mapping.
  const auto untold = [&held](const Reading& reading) {
    return !held.empty() && reading.pss_kib && !reading.shared_files && reading.shmem_kib.value_or(1) != 0;
  };
  const auto read_now = [&](const ProcessEntry& member) {
    readings_[Key{member.pid, member.start_time}] = read(member, !held.empty(), now);
  };
  std::vector<Key> read_here;  // read at this look, ascending
  if (!whole) {
    for (const ProcessEntry* member : joined) read_now(*member);
    std::uint64_t joined_kib = 0;
    for (const ProcessEntry* member : joined) {
      joined_kib += counted_kib(*member, &readings_.at(Key{member->pid, member->start_time}));
      read_here.emplace_back(member->pid, member->start_time);
    }
    std::sort(read_here.begin(), read_here.end());
    tree.margin_kib += joined_kib;
    std::uint64_t figure_kib = tree.carried_kib;
    std::uint64_t margin_kib = tree.margin_kib;
    for (const auto& [key, member] : listed) {
      const auto found = readings_.find(key);
      const Reading* reading = found == readings_.end() ? nullptr : &found->second;
      figure_kib += counted_kib(*member, reading);
      if (reading != nullptr && reading->pss_kib) {
        margin_kib += static_cast<std::uint64_t>(change_of(*member, reading->rss_pages, reading->faults).moved);
      }
    }
    whole = margin_kib > std::max<std::uint64_t>(kMarginFloorKib, figure_kib / kMarginShare);
  }
  for (const auto& [key, member] : listed) {
    if (std::binary_search(read_here.begin(), read_here.end(), key)) continue;
    const auto found = readings_.find(key);
    if (whole || found == readings_.end() || untold(found->second)) read_now(*member);
  }
  if (whole) {
    tree.last_pass = now;
    tree.carried_kib = 0;
    tree.margin_kib = 0;
  }

  std::uint64_t total_kib = 0;
  bool shares_read = false;  // none: every member counts all it holds now, which needs no margin
  tree.members.clear();
  tree.members.reserve(listed.size());
  for (const auto& [key, member] : listed) {
    Reading& reading = readings_[key];
    reading.used = now;
    const std::uint64_t kib = counted_kib(*member, &reading);
    tree.members.emplace_back(key, kib);
    total_kib += kib;
    shares_read = shares_read || reading.pss_kib.has_value();
  }
  if (shares_read) total_kib += tree.carried_kib;
  // What a held file holds beyond the pages of it that the members' shares count already.
  for (const HeldFile& file : held) {
    std::uint64_t mapped_kib = 0;
    for (const auto& [key, member] : listed) {
      const Reading& reading = readings_.at(key);
      if (!reading.pss_kib || !reading.shared_files) continue;
      if (const auto share = reading.shared_files->find(file.id); share != reading.shared_files->end()) {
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
