#include "sensor/linux_monitor.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "proc_info/cgroup_memory.hpp"
#include "proc_info/hidden_descriptors.hpp"
#include "proc_info/long_paths.hpp"
#include "proc_info/proc_files.hpp"
#include "proc_info/ring_files.hpp"
#include "proc_info/thread_tables.hpp"

namespace oxlan::sensor {

namespace fs = std::filesystem;

namespace {

// Processes and trees whose place in reading descriptors is remembered; past it, the processes
// no look has read for kForgetAfterLooks looks are forgotten, and the trees' places.
constexpr std::size_t kMaxResumePoints = 4096;
constexpr unsigned long kForgetAfterLooks = 256;
// The most of the kernel's list of SysV segments read: far more than the most segments it holds.
constexpr std::size_t kSegmentListBytes = std::size_t{8} << 20;

std::optional<std::string> link_text(const fs::path& path) {
  char buffer[256];
  const ssize_t size = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (size <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(size));
}

// Every process below `root` in the table (at most `limit`), each with its own parent and
// kernel name.
std::vector<ChildProcess> descendants_in(const proc_info::ProcessTable& table, pid_t root,
                                         std::size_t limit = proc_info::kMaxTreeProcesses) {
  std::vector<ChildProcess> out;
  for (const pid_t pid : table.descendants(root, limit)) {
    const proc_info::ProcessEntry* entry = table.find(pid);
    out.push_back(ChildProcess{pid, entry->parent, proc_info::outside_text(entry->name)});
  }
  return out;
}

// Why a ring's listing leaves its files unjudged; nothing when it lists them all.
std::optional<std::string> ring_failure(int pid, int fd, const proc_info::RingListing& ring) {
  const std::string reading = "cannot read the files registered with io_uring by process " + std::to_string(pid);
  const std::string ring_fd = " (descriptor " + std::to_string(fd) + ")";
  switch (ring.state) {
    case proc_info::RingListing::State::kListed:
    case proc_info::RingListing::State::kUnlisted:
      return std::nullopt;
    case proc_info::RingListing::State::kBusy:
      return reading + ring_fd + ": its ring stays in use";
    case proc_info::RingListing::State::kCut:
      return "process " + std::to_string(pid) + " holds a file registered with io_uring whose path cannot be read" +
             ring_fd;
    case proc_info::RingListing::State::kMalformed:
      return reading + ring_fd + ": the kernel's listing is not understood";
    case proc_info::RingListing::State::kTooLong:
      return reading + ": the agent's rings list more than " + std::to_string(kLookRingBytes) + " bytes";
  }
  return reading;
}

}  // namespace

LinuxMonitor::LinuxMonitor(const common::Context& context, std::shared_ptr<proc_info::TcpSocketSource> sockets)
    : PlatformMonitor(context),
      processes_(context.proc_root),
      cpu_(context.clock),
      tree_cpu_(context.clock),
      memory_(context.proc_root, context.clock),
      table_comparer_(proc_info::kernel_table_comparer(context.proc_root)) {
  if (sockets)
    sockets_ = std::make_unique<proc_info::TcpSocketCache>(std::move(sockets), context.proc_root, context.clock);
}

void LinuxMonitor::detect_capabilities() {
  std::vector<std::string> words;
  if ((ss_path_ = find_program("ss"))) {
    _has_ss = true;
    words.emplace_back("ss");
  } else if ((netstat_path_ = find_program("netstat"))) {
    _has_netstat = true;
    words.emplace_back("netstat");
  }
  if (find_program("inotifywait")) {
    _has_inotifywait = true;
    words.emplace_back("inotifywait");
  }
  std::error_code error;
  // The capability's name, whatever the root it was found under.
  if (fs::exists(context_.proc_root, error)) words.emplace_back("/proc");  // seam-check: ok (a name)
  finish_probe("Linux", std::move(words));
}

fs::path LinuxMonitor::process_path(int pid) const {
  return context_.proc_root / std::to_string(pid);
}

std::vector<FileActivity> LinuxMonitor::files_of(int pid, const std::vector<proc_info::FdLink>& links) const {
  std::vector<FileActivity> files;
  for (const proc_info::FdLink& link : links) {
    if (proc_info::is_reported_file(link.target)) {
      files.push_back(FileActivity{proc_info::outside_text(link.target), link.fd, "open", pid});
    }
  }
  return files;
}

LinuxMonitor::DescriptorReading& LinuxMonitor::reading_of(const proc_info::ProcessEntry& entry, bool want_files) {
  // A look that reports no files must not take the new ones from the looks that do.
  DescriptorReading& reading = descriptor_readings_[want_files ? 1 : 0][entry.pid];
  if (reading.last_look == 0 || reading.start_time != entry.start_time) {
    reading = DescriptorReading{};
    reading.start_time = entry.start_time;
  }
  reading.last_look = looks_;
  return reading;
}

void LinuxMonitor::forget_readings() {
  for (auto& readings : descriptor_readings_) {
    if (readings.size() > kMaxResumePoints) {
      std::erase_if(readings, [this](const auto& item) { return item.second.last_look + kForgetAfterLooks < looks_; });
    }
  }
  for (auto& readings : thread_readings_) {
    if (readings.size() > kMaxResumePoints) {
      std::erase_if(readings,
                    [this](const auto& item) { return item.second.reading.last_look + kForgetAfterLooks < looks_; });
    }
  }
  if (member_resume_.size() > kMaxResumePoints) member_resume_.clear();
}

bool LinuxMonitor::refusal_hides(TreeLook& tree, const proc_info::ProcessEntry& entry, bool again, pid_t thread) {
  const common::Expected<proc_info::Refusal> why =
      thread > 0 ? proc_info::why_thread_refused(context_.proc_root, entry, thread)
                 : proc_info::why_refused(context_.proc_root, entry);
  if (!why) {
    if (!tree.failure) tree.failure = why.error();
    return false;
  }
  switch (*why) {
    case proc_info::Refusal::kEnded:
      return false;  // nothing open any more
    case proc_info::Refusal::kOtherRights:
      tree.descriptors_refused = true;
      return false;
    case proc_info::Refusal::kHidden:
      if (again && !tree.failure) {
        tree.failure = "process " + std::to_string(entry.pid) + " hides its open files (not dumpable)";
      }
      return true;
  }
  return false;
}

std::vector<proc_info::FdLink> LinuxMonitor::long_paths(TreeLook& tree, const proc_info::ProcessEntry& entry,
                                                        const proc_info::ProcessFolder& folder,
                                                        const std::vector<int>& too_long) {
  if (too_long.empty()) return {};
  proc_info::LongPaths paths = proc_info::rebuild_long_paths(context_.proc_root, folder, too_long);
  // A file the watch cannot name is one it cannot judge: the agent does not go on with it unseen.
  if (!paths.unread.empty() && !tree.failure) {
    tree.failure = "process " + std::to_string(entry.pid) +
                   " holds open a file whose path is too long to read (descriptor " +
                   std::to_string(paths.unread.front()) + ")";
  }
  return std::move(paths.rebuilt);
}

template <class Read>
auto LinuxMonitor::read_descriptors(TreeLook& tree, const proc_info::ProcessEntry& entry,
                                    proc_info::ProcessFolder& folder, Read read) -> decltype(read(folder)) {
  auto got = read(folder);
  // Read through a thread that runs on after the main thread ended, which may end itself
  // meanwhile: another one is taken while the process lives. Threads that keep ending under
  // every reading would keep its descriptors from the watch: the look fails instead.
  for (int tries = 0; !got && got.error_code() == proc_info::ProcInfoError::kNoSuchProcess && entry.live_thread > 0;
       ++tries) {
    const std::optional<proc_info::ProcessEntry> now = proc_info::read_proc_stat(context_.proc_root, entry.pid);
    if (!now || now->start_time != entry.start_time || now->ended()) return got;  // ended: nothing open
    if (tries == kThreadReadTries) {
      if (!tree.failure) {
        tree.failure =
            "cannot read the open files of process " + std::to_string(entry.pid) + ": its threads keep ending";
      }
      return got;
    }
    folder = proc_info::process_folder(context_.proc_root, *now);
    got = read(folder);
  }
  if (got || got.error_code() != proc_info::ProcInfoError::kAccessDenied) return got;
  // A process found hiding them is read once more (it may have just left a privileged program
  // for its own), and is judged again when still refused: it may have ended meanwhile.
  if (!refusal_hides(tree, entry, false)) return got;
  // Its main thread may have begun to end since it was listed: the kernel then gives the
  // process's own folder to root, and its files are read through a thread that runs on.
  if (const std::optional<proc_info::ProcessEntry> now = proc_info::read_proc_stat(context_.proc_root, entry.pid);
      now && now->start_time == entry.start_time && !now->ended()) {
    folder = proc_info::process_folder(context_.proc_root, *now);
  }
  got = read(folder);
  if (!got && got.error_code() == proc_info::ProcInfoError::kAccessDenied) refusal_hides(tree, entry, true);
  return got;
}

template <class Read>
auto LinuxMonitor::read_table(TreeLook& tree, const proc_info::ProcessEntry& entry, Listed& table, Read read)
    -> decltype(read(table.folder)) {
  if (table.threads.empty()) return read_descriptors(tree, entry, table.folder, read);
  // A thread that ends leaves its table to the others that share it; once they have all ended, it
  // is gone, and nothing of it is open.
  auto got = read(table.folder);
  while (!got && got.error_code() == proc_info::ProcInfoError::kNoSuchProcess) {
    const auto at = std::find(table.threads.begin(), table.threads.end(), table.folder.id);
    if (at == table.threads.end() || at + 1 == table.threads.end()) return got;
    table.folder.id = *(at + 1);
    got = read(table.folder);
  }
  if (got || got.error_code() != proc_info::ProcInfoError::kAccessDenied) return got;
  // As for a process: a thread found hiding its table is read once more, and judged again.
  if (!refusal_hides(tree, entry, false, table.folder.id)) return got;
  got = read(table.folder);
  if (!got && got.error_code() == proc_info::ProcInfoError::kAccessDenied) {
    refusal_hides(tree, entry, true, table.folder.id);
  }
  return got;
}

LinuxMonitor::DescriptorReading* LinuxMonitor::thread_reading_of(const proc_info::ProcessEntry& entry,
                                                                 proc_info::ProcessFolder& folder, bool want_files,
                                                                 const std::vector<pid_t>& threads) {
  // Kept by the first of its threads that still runs, as long as that thread lives.
  for (const pid_t thread : threads) {
    const std::optional<proc_info::ProcessEntry> now =
        proc_info::read_thread_stat(context_.proc_root, entry.pid, thread);
    if (!now || now->ended()) continue;
    folder.id = thread;
    ThreadReading& kept = thread_readings_[want_files ? 1 : 0][thread];
    if (kept.reading.last_look == 0 || kept.reading.start_time != now->start_time || kept.pid != entry.pid ||
        kept.process_start != entry.start_time) {
      kept = ThreadReading{entry.pid, entry.start_time, folder, DescriptorReading{}};
      kept.reading.start_time = now->start_time;
    }
    kept.folder = folder;
    kept.reading.last_look = looks_;
    return &kept.reading;
  }
  return nullptr;
}

LinuxMonitor::TreeLook LinuxMonitor::look(int pid, bool want_files, const BeforeReading* before_reading,
                                          bool read_again, const std::vector<int>& adopted) {
  TreeLook tree;
  const std::lock_guard look_lock(look_mutex_);
  ++looks_;
  std::vector<pid_t> roots{pid};
  roots.insert(roots.end(), adopted.begin(), adopted.end());
  common::Expected<proc_info::ProcessTable> read = processes_.read_trees(roots);
  if (!read) {
    tree.failure = read.error();
    return tree;
  }
  const proc_info::ProcessTable& table = *read;
  const proc_info::ProcessEntry* root = table.find(pid);
  if (root == nullptr) return tree;
  tree.alive = true;
  tree.root = *root;
  tree.members.push_back(pid);
  tree.descendants = descendants_in(table, pid, proc_info::kMaxTreeProcesses + 1);
  // What left the tree (it came back to the runner) is the tree's too, each root one more member.
  std::unordered_set<int> taken{pid};
  for (const ChildProcess& child : tree.descendants) taken.insert(child.pid);
  for (const int root : adopted) {
    const proc_info::ProcessEntry* entry = table.find(root);
    if (entry == nullptr || !taken.insert(root).second) continue;
    tree.descendants.push_back(ChildProcess{root, entry->parent, proc_info::outside_text(entry->name)});
    for (ChildProcess& below : descendants_in(table, root, proc_info::kMaxTreeProcesses + 1)) {
      if (taken.insert(below.pid).second) tree.descendants.push_back(std::move(below));
    }
  }
  if (tree.descendants.size() > proc_info::kMaxTreeProcesses) {
    tree.descendants.resize(proc_info::kMaxTreeProcesses);
    tree.beyond_bound = true;
  }
  for (const ChildProcess& child : tree.descendants) tree.members.push_back(child.pid);
  for (const int member : tree.members) tree.entries.push_back(*table.find(member));
  // A member in another network namespace (a container's main process) has sockets that
  // only its own namespace's tables show.
  const std::optional<std::string> own_namespace = link_text(context_.proc_root / "self" / "ns" / "net");
  std::map<std::string, std::size_t> namespace_slot;
  // What a table held (its numbers the table's own) or a ring holds (its numbers the ring's):
  // a socket's number names it only in the process's own table.
  enum class Held { kProcessTable, kThreadTable, kRing };
  const auto take = [&](const proc_info::ProcessEntry& entry, const proc_info::ProcessFolder& folder,
                        DescriptorReading& reading, const std::vector<proc_info::FdLink>& links, Held held) {
    const int member = entry.pid;
    SocketOwners* owners = nullptr;
    for (const proc_info::FdLink& link : links) {
      if (held != Held::kRing) {
        if (want_files) note_memory_file(folder, link, reading);
        if (link.target == proc_info::kRingTarget) {
          reading.rings.insert(link.fd);
        } else {
          reading.rings.erase(link.fd);
        }
      }
      const std::optional<std::uint64_t> inode = proc_info::socket_inode(link.target);
      if (!inode) continue;
      if (owners == nullptr) {
        const std::optional<std::string> space = own_namespace ? link_text(folder.path() / "ns" / "net") : std::nullopt;
        if (!space || *space == *own_namespace) {
          owners = &tree.owners_here;
          if (!tree.here_reader) tree.here_reader = folder.path();
        } else {
          const auto [slot, added] = namespace_slot.emplace(*space, tree.elsewhere.size());
          if (added) tree.elsewhere.emplace_back(folder.path(), SocketOwners{});
          owners = &tree.elsewhere[slot->second].second;
        }
      }
      owners->emplace(*inode, member);
      if (owners == &tree.owners_here) {
        tree.held_here.push_back(proc_info::HeldSocket{*inode, member, held == Held::kProcessTable ? link.fd : -1});
      }
    }
    if (want_files) {
      for (FileActivity& file : files_of(member, links)) tree.files.push_back(std::move(file));
    }
  };
  // Every member's folder is listed first. What a listing holds that the last one did not (all of
  // it, the first time) is new and is read in full before anything else, however many members
  // hold it: a descriptor opened since the last look may be closed again before the next. A tree
  // that opened more than one look reads, or holds more than one look lists, cannot be watched:
  // the look fails rather than leave any of it unread.
  std::vector<Listed> listed;
  std::size_t listed_total = 0;
  std::size_t fresh_total = 0;
  std::size_t threads_total = 0;
  bool over_bound = false;
  // Counts a listing into the look; false (the look's failure) once the tree holds or opened more
  // than one look takes.
  const auto count = [&](const proc_info::ProcessEntry& entry, const proc_info::FdListing& listing) {
    listed_total += listing.numbers.size();
    fresh_total += listing.unread.size();
    over_bound = listed_total > kLookListedDescriptors || fresh_total > kLookNewDescriptors;
    if (listed_total > kLookListedDescriptors) {
      if (!tree.failure) {
        tree.failure = "cannot list the descriptors of process " + std::to_string(entry.pid) +
                       ": the agent's processes hold more than " + std::to_string(kLookListedDescriptors);
      }
    } else if (fresh_total > kLookNewDescriptors && !tree.failure) {
      tree.failure = "cannot read the new descriptors of process " + std::to_string(entry.pid) +
                     ": the agent's processes opened more than " + std::to_string(kLookNewDescriptors) +
                     " since the last look";
    }
    return !over_bound;
  };
  // Nothing read yet: the numbers new since the last listing are all in `unread`.
  const auto list = [](const DescriptorReading& reading) {
    return [&reading](const proc_info::ProcessFolder& folder) {
      return proc_info::list_fd_links(folder.root, folder.id, reading.known, 0);
    };
  };
  for (std::size_t index = 0; index < tree.members.size() && !over_bound; ++index) {
    const proc_info::ProcessEntry& entry = tree.entries[index];
    DescriptorReading& reading = reading_of(entry, want_files);
    // A main thread that has ended leaves its own descriptor folder empty (or refused) and the
    // descriptors with the threads that run on: they are read through the one that speaks for
    // the process.
    proc_info::ProcessFolder own = proc_info::process_folder(context_.proc_root, entry);
    common::Expected<proc_info::FdListing> listing = read_descriptors(tree, entry, own, list(reading));
    if (!listing) {
      if (listing.error_code() == proc_info::ProcInfoError::kOtherFailure && !tree.failure) {
        tree.failure = "cannot read " + listing.error();
      }
      continue;  // gone since the scan (nothing open any more), or refused
    }
    if (!count(entry, *listing)) break;
    listed.push_back(Listed{index, own, &reading, std::move(listing->numbers), std::move(listing->unread), {}});
    // Threads that hold tables of their own, each table listed as a member's.
    if (entry.threads <= 1) continue;
    const common::Expected<proc_info::OtherTables> others =
        proc_info::other_tables(context_.proc_root, entry.pid, own.id, table_comparer_ ? &*table_comparer_ : nullptr,
                                kLookThreads - threads_total);
    if (!others) {
      if (others.error_code() == proc_info::ProcInfoError::kOtherFailure && !tree.failure) {
        tree.failure = "cannot read " + others.error();
      }
      continue;
    }
    threads_total += others->threads;
    if (others->beyond_bound) {
      over_bound = true;
      if (!tree.failure) {
        tree.failure = "cannot read the descriptors of process " + std::to_string(entry.pid) +
                       ": the agent's processes run more than " + std::to_string(kLookThreads) + " threads";
      }
      break;
    }
    for (const std::vector<pid_t>& threads : others->tables) {
      Listed table{index,  {context_.proc_root / std::to_string(entry.pid) / "task", threads.front()}, nullptr, {}, {},
                   threads};
      DescriptorReading* table_reading = thread_reading_of(entry, table.folder, want_files, threads);
      if (table_reading == nullptr) continue;  // ended: it holds nothing
      table.reading = table_reading;
      common::Expected<proc_info::FdListing> thread_listing = read_table(tree, entry, table, list(*table_reading));
      if (!thread_listing) {
        if (thread_listing.error_code() == proc_info::ProcInfoError::kOtherFailure && !tree.failure) {
          tree.failure = "cannot read " + thread_listing.error();
        }
        continue;
      }
      if (!count(entry, *thread_listing)) break;
      table.numbers = std::move(thread_listing->numbers);
      table.fresh = std::move(thread_listing->unread);
      listed.push_back(std::move(table));
    }
  }
  // `numbers` of a member read through its folder, and what was read taken into the tree.
  const auto read_numbers = [&](Listed& member, const std::vector<int>& numbers) {
    if (numbers.empty()) return;
    const proc_info::ProcessEntry& entry = tree.entries[member.index];
    common::Expected<proc_info::FdReading> got =
        read_table(tree, entry, member, [&](const proc_info::ProcessFolder& folder) {
          return proc_info::read_fd_numbers(folder.root, folder.id, numbers);
        });
    if (!got) {
      if (got.error_code() == proc_info::ProcInfoError::kOtherFailure && !tree.failure) {
        tree.failure = "cannot read " + got.error();
      }
      return;
    }
    for (proc_info::FdLink& link : long_paths(tree, entry, member.folder, got->too_long)) {
      got->links.push_back(std::move(link));
    }
    take(entry, member.folder, *member.reading, got->links,
         member.threads.empty() ? Held::kProcessTable : Held::kThreadTable);
  };
  // Whoever asked for the look is told that the listing is done and what is new, and may hold
  // the tree while it is read (a flood of it costs the tree its time, not the watch its sight), or
  // refuse the reading: the look's failure.
  if (!over_bound && before_reading != nullptr && *before_reading) {
    std::size_t held_total = 0;
    for (const Listed& member : listed) held_total += member.numbers.size() - member.fresh.size();
    if (std::optional<std::string> refused =
            (*before_reading)(fresh_total, read_again ? std::min(held_total, kLookHeldDescriptors) : 0)) {
      if (!tree.failure) tree.failure = std::move(*refused);
      over_bound = true;
    }
  }
  // A look that cannot read all that is new reads none of it: it has failed, and what it left
  // stays new for any later look.
  if (over_bound) listed.clear();
  for (Listed& member : listed) read_numbers(member, member.fresh);
  // Then the descriptors the last listing held as well, in turn: a number closed and opened again
  // between two looks names another file now. A tree holding at most kLookHeldDescriptors of them
  // has each read at every look; one holding more, from where the last look stopped, the root
  // first and then the descendants.
  std::size_t held_budget = read_again ? kLookHeldDescriptors : 0;
  std::size_t first = 0;
  if (const auto resume = member_resume_.find(pid); resume != member_resume_.end() && !listed.empty()) {
    first = resume->second % listed.size();
  }
  bool round_cut = false;
  for (std::size_t position = 0; position < listed.size(); ++position) {
    const std::size_t at = (first + position) % listed.size();
    Listed& member = listed[at];
    DescriptorReading& reading = *member.reading;
    std::vector<int> held;
    std::set_difference(member.numbers.begin(), member.numbers.end(), member.fresh.begin(), member.fresh.end(),
                        std::back_inserter(held));
    if (held.empty()) continue;
    if (held_budget == 0) {
      member_resume_[pid] = at;
      round_cut = true;
      break;
    }
    if (held.size() > held_budget) {
      // From the number after the last one read, round to the start.
      const auto from = std::lower_bound(held.begin(), held.end(), reading.resume);
      std::vector<int> turn(from, held.end());
      turn.insert(turn.end(), held.begin(), from);
      turn.resize(held_budget);
      reading.resume = turn.back() + 1;
      std::sort(turn.begin(), turn.end());
      held = std::move(turn);
      member_resume_[pid] = at;
      round_cut = true;
    }
    held_budget -= held.size();
    read_numbers(member, held);
    if (round_cut) break;
  }
  if (!round_cut) member_resume_.erase(pid);  // this look read every member's in full
  // Then the files registered with the rings the tables hold, every ring at every look: a ring
  // takes files and lets them go while its descriptor stays.
  std::size_t rings = 0;
  std::size_t ring_bytes = 0;
  for (Listed& member : listed) {
    DescriptorReading& reading = *member.reading;
    std::erase_if(reading.rings,
                  [&member](int fd) { return !std::binary_search(member.numbers.begin(), member.numbers.end(), fd); });
    const proc_info::ProcessEntry& entry = tree.entries[member.index];
    for (const int fd : std::vector<int>(reading.rings.begin(), reading.rings.end())) {
      if (tree.failure) break;
      if (++rings > kLookRings) {
        tree.failure = "cannot read the files registered with io_uring by process " + std::to_string(entry.pid) +
                       ": the agent's processes hold more than " + std::to_string(kLookRings) + " rings";
        break;
      }
      const common::Expected<std::optional<proc_info::RingListing>> ring =
          read_table(tree, entry, member, [&](const proc_info::ProcessFolder& folder) {
            return proc_info::read_ring_files(folder, fd, kLookRingBytes - ring_bytes);
          });
      if (!ring) {
        if (ring.error_code() == proc_info::ProcInfoError::kOtherFailure && !tree.failure) {
          tree.failure = "cannot read " + ring.error();
        }
        continue;
      }
      if (!*ring) {
        reading.rings.erase(fd);  // no ring any more
        continue;
      }
      ring_bytes += (*ring)->bytes;
      if (const std::optional<std::string> failure = ring_failure(entry.pid, fd, **ring)) {
        tree.failure = failure;
        break;
      }
      std::vector<proc_info::FdLink> files;
      for (const std::string& target : (*ring)->targets) files.push_back(proc_info::FdLink{fd, target});
      take(entry, member.folder, reading, files, Held::kRing);
    }
  }
  for (Listed& member : listed) member.reading->known = std::move(member.numbers);
  if (want_files) {
    const std::map<proc_info::FileId, std::uint64_t> segments = segments_of(tree, table);
    tree.held_files = held_files_of(tree, segments);
  }
  forget_readings();
  return tree;
}

void LinuxMonitor::note_memory_file(const proc_info::ProcessFolder& process, const proc_info::FdLink& link,
                                    DescriptorReading& reading) {
  // Read again: the number may name another file now.
  reading.memory_files.erase(link.fd);
  if (!proc_info::may_hold_memory(link.target)) return;
  if (const std::optional<proc_info::DescriptorFile> file =
          proc_info::stat_descriptor(process.root, process.id, link.fd);
      file && holds_memory(process, link.target, *file)) {
    reading.memory_files[link.fd] = MemoryFile{{file->device, file->inode}, file->allocated_bytes / 1024, looks_};
  }
}

bool LinuxMonitor::holds_memory(const proc_info::ProcessFolder& process, std::string_view target,
                                const proc_info::DescriptorFile& file) {
  if (!file.regular) return false;
  // Memory file systems have devices of no disk (major 0), as many others do.
  if (major(static_cast<dev_t>(file.device)) != 0) return false;
  // Every memfd lives on the kernel's own memory mount, which no mount table lists and which is
  // never unmounted.
  if (target.starts_with("/memfd:")) memfd_devices_.insert(file.device);
  if (memfd_devices_.contains(file.device)) return true;
  // A verdict holds for the mount namespace whose table gave it (another may not list the device),
  // and only for this look: once a file system is gone, the next one mounted may be given its
  // device number.
  if (memory_devices_look_ != looks_) {
    memory_devices_.clear();
    mount_namespaces_.clear();
    memory_devices_look_ = looks_;
  }
  // Told once a look for each member, however many of its files are asked about.
  auto told = mount_namespaces_.find(process.id);
  if (told == mount_namespaces_.end()) {
    struct stat space {};
    // One whose namespace cannot be told has its table to itself.
    const std::uint64_t id = ::stat((process.path() / "ns" / "mnt").c_str(), &space) == 0
                                 ? static_cast<std::uint64_t>(space.st_ino)
                                 : (std::uint64_t{1} << 63) | static_cast<std::uint32_t>(process.id);
    told = mount_namespaces_.emplace(process.id, id).first;
  }
  const std::uint64_t namespace_id = told->second;
  const std::pair<std::uint64_t, std::uint64_t> key{namespace_id, file.device};
  if (const auto known = memory_devices_.find(key); known != memory_devices_.end()) return known->second;
  // The member's own mount table: it may have mounts of its own, out of this program's sight.
  const common::Expected<std::string> mounts =
      proc_info::read_proc_file(process.path() / "mountinfo", std::size_t{4} << 20);
  if (!mounts) return false;
  if (memory_devices_.size() > kMaxResumePoints) memory_devices_.clear();
  for (const auto& [device, memory] : proc_info::parse_mount_devices(*mounts)) {
    memory_devices_[{namespace_id, device}] = memory;
  }
  // Listed nowhere (a file handed over from another mount namespace): not counted, and not
  // asked about again in this look, so that many such files cost no more than one.
  return memory_devices_.try_emplace(key, false).first->second;
}

std::vector<proc_info::HeldFile> LinuxMonitor::held_files_of(
    const TreeLook& tree, const std::map<proc_info::FileId, std::uint64_t>& segments) {
  // What each member's memory files held when last measured, the oldest measured again first.
  struct Held {
    DescriptorReading* reading;
    proc_info::ProcessFolder folder;
    int fd;
    MemoryFile* file;
    bool gone = false;  // no longer on a memory file
  };
  std::vector<Held> files;
  std::unordered_map<int, std::uint64_t> members;
  for (const proc_info::ProcessEntry& entry : tree.entries) {
    members.emplace(entry.pid, entry.start_time);
    const auto found = descriptor_readings_[1].find(entry.pid);
    if (found == descriptor_readings_[1].end() || found->second.start_time != entry.start_time) continue;
    const proc_info::ProcessFolder folder = proc_info::process_folder(context_.proc_root, entry);
    for (auto& [fd, file] : found->second.memory_files) files.push_back(Held{&found->second, folder, fd, &file});
  }
  // The tables of threads that hold their own, read by this look.
  for (auto& [thread, kept] : thread_readings_[1]) {
    const auto member = members.find(kept.pid);
    if (member == members.end() || member->second != kept.process_start || kept.reading.last_look != looks_) continue;
    for (auto& [fd, file] : kept.reading.memory_files) files.push_back(Held{&kept.reading, kept.folder, fd, &file});
  }
  std::sort(files.begin(), files.end(),
            [](const Held& a, const Held& b) { return a.file->measured < b.file->measured; });
  std::size_t measures = 0;
  for (Held& held : files) {
    MemoryFile& file = *held.file;
    if (file.measured == looks_ || measures == kLookMemoryFiles) continue;
    ++measures;
    file.measured = looks_;
    const std::optional<proc_info::DescriptorFile> now =
        proc_info::stat_descriptor(held.folder.root, held.folder.id, held.fd);
    // Closed, or another file since (put there with dup2, say).
    if (!now || (proc_info::FileId{now->device, now->inode} != file.id && !holds_memory(held.folder, {}, *now))) {
      held.gone = true;
      continue;
    }
    file.id = {now->device, now->inode};
    file.allocated_kib = now->allocated_bytes / 1024;
  }
  std::map<proc_info::FileId, std::uint64_t> held;
  for (const Held& one : files) {
    if (one.gone) continue;
    std::uint64_t& kib = held[one.file->id];
    kib = std::max(kib, one.file->allocated_kib);
  }
  for (const Held& one : files) {
    if (one.gone) one.reading->memory_files.erase(one.fd);
  }
  held.insert(segments.begin(), segments.end());
  // A file that trees of one agent share (inherited by a process that left the tree) counts in
  // one of them: the one that counted it since this tree's last look, else this one.
  const std::pair<int, std::uint64_t> root{tree.root.pid, tree.root.start_time};
  unsigned long& last_look = tree_looks_[root];
  const unsigned long previous = last_look;
  last_look = looks_;
  std::vector<proc_info::HeldFile> counted;
  for (const auto& [id, kib] : held) {
    FileClaim& claim = file_claims_[id];
    if (claim.look != 0 && claim.root != root && claim.look > previous) continue;
    claim = FileClaim{root, looks_};
    counted.push_back(proc_info::HeldFile{id, kib});
  }
  if (file_claims_.size() > kMaxResumePoints) {
    std::erase_if(file_claims_, [this](const auto& item) { return item.second.look + kForgetAfterLooks < looks_; });
  }
  if (tree_looks_.size() > kMaxResumePoints) {
    std::erase_if(tree_looks_, [this](const auto& item) { return item.second + kForgetAfterLooks < looks_; });
  }
  return counted;
}

std::map<proc_info::FileId, std::uint64_t> LinuxMonitor::segments_of(TreeLook& tree,
                                                                     const proc_info::ProcessTable& processes) {
  std::map<proc_info::FileId, std::uint64_t> held;
  // Read after the machine's processes were: what it does not list was made after they were read.
  const std::optional<std::vector<SharedSegment>> table = shared_segments(tree.failure);
  if (!table) return held;
  SegmentLedger& ledger = segment_ledgers_[{tree.root.pid, tree.root.start_time}];
  ledger.last_look = looks_;
  MemberStarts members;
  for (const proc_info::ProcessEntry& entry : tree.entries) members.emplace(entry.pid, entry.start_time);
  // A member whose number this look found gone, or another process's, is no longer the tree's from
  // this reading on. One out of the tree that still runs (or not read by this look) stays its own.
  for (auto pid = ledger.open.begin(); pid != ledger.open.end();) {
    MemberStint& last = ledger.members[*pid].back();
    const auto member = members.find(*pid);
    const proc_info::ProcessEntry* const now = processes.find(*pid);
    if (last.from_then_on || (member != members.end() && member->second == last.start) ||
        (now != nullptr && now->start_time == last.start)) {
      ++pid;
      continue;
    }
    last.left = readings_;
    pid = ledger.open.erase(pid);
  }
  for (const auto& [pid, start] : members) {
    const auto known = ledger.members.find(pid);
    if (known != ledger.members.end()) {
      const MemberStint& last = known->second.back();
      if (last.from_then_on || (last.start == start && !last.left)) continue;
    }
    if (ledger.stints < kRememberedMembers) {
      ledger.members[pid].push_back(MemberStint{start, std::nullopt, false});
      ++ledger.stints;
    } else if (known != ledger.members.end()) {
      // No room to tell them apart: every process under the number is the tree's from then on.
      known->second.back() = MemberStint{known->second.back().start, std::nullopt, true};
    } else {
      continue;
    }
    ledger.open.insert(pid);
  }
  const TreeSegments segments = made_by(ledger, *table, members);
  for (const SharedSegment& segment : segments.made) {
    held[{proc_info::kSharedSegmentDevice, static_cast<std::uint64_t>(segment.id)}] = segment.held_or_size() / 1024;
  }
  for (const SharedSegment& segment : segments.untold) tree.untold_segments.push_back(segment.id);
  if (segment_ledgers_.size() > kMaxResumePoints) {
    // A tree looked at long ago is forgotten, unless segments it made are still there: they are
    // removed when the run ends.
    std::set<int> listed;
    for (const SharedSegment& segment : *table) listed.insert(segment.id);
    std::erase_if(segment_ledgers_, [&](const auto& item) {
      if (item.second.last_look + kForgetAfterLooks >= looks_) return false;
      return std::none_of(item.second.made.begin(), item.second.made.end(),
                          [&listed](int id) { return listed.contains(id); });
    });
  }
  return held;
}

std::optional<std::vector<SharedSegment>> LinuxMonitor::shared_segments(std::optional<std::string>& failure,
                                                                        bool before_start) {
  const common::Expected<std::string> text =
      proc_info::read_proc_file(context_.proc_root / "sysvipc" / "shm", kSegmentListBytes);
  if (!text) {
    if (text.error_code() == proc_info::ProcInfoError::kOtherFailure && !failure)
      failure = "cannot read " + text.error();
    return std::nullopt;
  }
  std::vector<SharedSegment> table = read_shared_segments(*text);
  const std::optional<std::uint64_t> reading_before =
      readings_ > 0 ? std::optional<std::uint64_t>(readings_) : std::nullopt;
  ++readings_;
  // Taken after the reading: every segment it shows was there by then. A boot placed later than
  // it was would make a segment made in the second its maker started seem made before it.
  const std::optional<proc_info::BootTime> boot = proc_info::read_boot_time(context_.proc_root, context_.clock);
  const std::optional<double> since_boot = boot ? std::optional<double>(boot->since_boot) : std::nullopt;
  const std::optional<double> boot_time = boot ? std::optional<double>(boot->booted_at) : std::nullopt;
  std::unordered_map<int, SegmentSighting> sightings;
  for (const SharedSegment& segment : table) {
    const auto known = segment_sightings_.find(segment.id);
    const bool same = known != segment_sightings_.end() && known->second.creator == segment.creator;
    SegmentSighting& sighting = sightings[segment.id] =
        same ? known->second
             : SegmentSighting{segment.creator, last_reading_, since_boot, boot_time, false, reading_before};
    if (before_start) sighting.before_start = true;
  }
  segment_sightings_ = std::move(sightings);
  if (since_boot) last_reading_ = since_boot;
  return table;
}

LinuxMonitor::Made LinuxMonitor::made_since(const SharedSegment& segment, std::uint64_t start) const {
  // Seconds after boot are told to the hundredth: a start this much apart from a reading is
  // told from it.
  constexpr double kSlack = 0.1;
  const double started = static_cast<double>(start) / proc_info::clock_ticks_per_second();
  const auto found = segment_sightings_.find(segment.id);
  if (found == segment_sightings_.end()) return Made::kUntold;  // never placed
  const SegmentSighting& seen = found->second;
  // There before the agent was started, which every process watched since belongs to.
  if (seen.before_start) return Made::kNo;
  if (!seen.first_seen) return Made::kUntold;
  if (started - kSlack > *seen.first_seen) return Made::kNo;                         // listed before it started
  if (seen.unlisted_at && started + kSlack <= *seen.unlisted_at) return Made::kYes;  // made after it started
  // It started between the reading before and the one that first showed the segment: the
  // segment's times tell, cut to the second.
  const std::uint64_t earliest = segment.earliest_time();
  if (earliest == 0 || !seen.boot_time) return Made::kUntold;
  const double began = *seen.boot_time + started;  // on the wall clock
  const auto earliest_end = static_cast<double>(earliest) + 1.0;
  if (earliest_end > began - kSlack) {
    if (static_cast<double>(earliest) >= began + kSlack) return Made::kYes;  // a later second
    // The second it started in, after a reading that did not list it: what a process makes in its
    // first second is its own. With no reading before, it may be another program's, made in that
    // second before the member was given its maker's number.
    return seen.unlisted_at ? Made::kYes : Made::kUntold;
  }
  // Times from before the reading that did not list it: the wall clock was set back meanwhile
  // (by the agent, when it may), and they tell nothing.
  return seen.unlisted_at && earliest_end <= *seen.boot_time + *seen.unlisted_at - kSlack ? Made::kYes : Made::kNo;
}

bool LinuxMonitor::made_after_reading(const SharedSegment& segment, std::uint64_t reading) const {
  const auto found = segment_sightings_.find(segment.id);
  return found != segment_sightings_.end() && found->second.unlisted_reading &&
         *found->second.unlisted_reading >= reading;
}

TreeSegments LinuxMonitor::made_by(SegmentLedger& ledger, const std::vector<SharedSegment>& table,
                                   const MemberStarts& members) const {
  const auto tree_made = [&](const SharedSegment& segment) {
    if (ledger.made.contains(segment.id)) return Made::kYes;
    if (segment.creator <= 0) return Made::kNo;
    const auto member = members.find(segment.creator);
    Made made = member != members.end() ? made_since(segment, member->second) : Made::kNo;
    const auto former = ledger.members.find(segment.creator);
    if (made == Made::kYes || former == ledger.members.end()) return made;
    // The members the number was before: each from its start until the look that found it gone.
    for (const MemberStint& stint : former->second) {
      if (member != members.end() && stint.start == member->second && !stint.left) continue;  // judged above
      if (stint.left ? made_after_reading(segment, *stint.left)
                     // Gone since the last look, and not a later process given its number.
                     : !gone(segment.creator)) {
        continue;
      }
      const Made since = made_since(segment, stint.start);
      if (since == Made::kYes) return since;
      if (since == Made::kUntold) made = since;
    }
    return made;
  };
  TreeSegments segments;
  std::set<int> ids;
  for (const SharedSegment& segment : table) {
    switch (tree_made(segment)) {
      case Made::kYes:
        ids.insert(segment.id);
        segments.made.push_back(segment);
        break;
      case Made::kUntold:
        segments.untold.push_back(segment);
        break;
      case Made::kNo:
        break;
    }
  }
  ledger.made = std::move(ids);
  return segments;
}

bool LinuxMonitor::gone(int pid) const {
  std::error_code error;
  return fs::symlink_status(process_path(pid), error).type() == fs::file_type::not_found;
}

common::Expected<TreeSegments> LinuxMonitor::shared_memory_left(int pid, std::uint64_t start_time) {
  const std::lock_guard look_lock(look_mutex_);
  std::vector<SegmentLedger*> ledgers;
  for (auto& [root, one] : segment_ledgers_) {
    if (root.first == pid && (start_time == 0 || root.second == start_time)) ledgers.push_back(&one);
  }
  if (ledgers.empty()) return TreeSegments{};
  std::optional<std::string> failure;
  const std::optional<std::vector<SharedSegment>> table = shared_segments(failure);
  if (failure) return common::Error{*failure};
  if (!table) return TreeSegments{};
  TreeSegments left;
  std::set<int> made;
  std::set<int> untold;
  for (SegmentLedger* ledger : ledgers) {
    TreeSegments segments = made_by(*ledger, *table, {});
    for (SharedSegment& segment : segments.made) {
      if (made.insert(segment.id).second) left.made.push_back(std::move(segment));
    }
    for (SharedSegment& segment : segments.untold) {
      if (untold.insert(segment.id).second) left.untold.push_back(std::move(segment));
    }
  }
  // One tree's own is never left as untold for another's.
  std::erase_if(left.untold, [&made](const SharedSegment& segment) { return made.contains(segment.id); });
  return left;
}

void LinuxMonitor::before_start() {
  const std::lock_guard look_lock(look_mutex_);
  // A list that cannot be read now leaves the segments it would have placed to their times: those
  // that cannot tell are named as such.
  std::optional<std::string> failure;
  (void)shared_segments(failure, true);
}

std::vector<NetworkConnection> LinuxMonitor::connections_of(const TreeLook& tree) {
  std::vector<NetworkConnection> out;
  if (!tree.alive) return out;
  // When nothing of the tree holds a socket here, no source could name a connection of it (a
  // program that lists owners needs the same right to read descriptor folders as we do).
  if (!tree.owners_here.empty()) {
    bool served = false;
    if (sockets_ && !sockets_refused_.load()) {
      common::Expected<std::vector<proc_info::DiagSocket>> rows = sockets_->rows_for(tree.held_here);
      if (rows) {
        out = read_diag_sockets(*rows, tree.owners_here);
        served = true;
      } else if (rows.error_code() == proc_info::ProcInfoError::kRefused) {
        sockets_refused_.store(true);
      }
    }
    if (!served) {
      const PidSet pids(tree.members.begin(), tree.members.end());
      if (_has_ss) {
        out = _parse_ss(pids);
      } else if (_has_netstat) {
        out = _parse_netstat(pids);
      }
      if (out.empty())
        out = _parse_proc_net_tcp(
            tree.here_reader.value_or(proc_info::process_folder(context_.proc_root, tree.root).path()),
            tree.owners_here);
    }
  }
  for (const auto& [reader, owners] : tree.elsewhere) {
    for (NetworkConnection& connection : _parse_proc_net_tcp(reader, owners)) out.push_back(std::move(connection));
  }
  return out;
}

std::vector<NetworkConnection> LinuxMonitor::get_network_connections(int pid) {
  return connections_of(look(pid, false, nullptr, true));
}

std::vector<NetworkConnection> LinuxMonitor::_parse_ss(const PidSet& pids) const {
  const std::optional<std::string> output = _run_cmd({program(ss_path_, "ss"), "-tnp"});
  if (!output || output->empty()) return {};
  return read_ss_output(*output, pids);
}

std::vector<NetworkConnection> LinuxMonitor::_parse_netstat(const PidSet& pids) const {
  const std::optional<std::string> output = _run_cmd({program(netstat_path_, "netstat"), "-tnp"});
  if (!output || output->empty()) return {};
  return read_netstat_output(*output, pids);
}

std::vector<NetworkConnection> LinuxMonitor::_parse_proc_net_tcp(const fs::path& folder,
                                                                 const SocketOwners& owners) const {
  std::vector<NetworkConnection> out;
  if (owners.empty()) return out;
  const fs::path net = folder / "net";
  for (const auto& [file, ipv6] : {std::pair{"tcp", false}, std::pair{"tcp6", true}}) {
    const common::Expected<std::string> table = proc_info::read_proc_file(net / file, 64u << 20);
    if (!table) continue;
    for (NetworkConnection& connection : read_kernel_tcp_table(*table, ipv6, owners)) {
      out.push_back(std::move(connection));
    }
  }
  return out;
}

std::vector<FileActivity> LinuxMonitor::get_open_files(int pid) {
  // A process whose main thread has ended holds its descriptors in the threads that run on.
  proc_info::ProcessFolder folder{context_.proc_root, pid};
  if (const std::optional<proc_info::ProcessEntry> entry = proc_info::read_proc_stat(context_.proc_root, pid)) {
    folder = proc_info::process_folder(context_.proc_root, *entry);
  }
  const common::Expected<std::vector<proc_info::FdLink>> links = proc_info::read_fd_links(folder.root, folder.id);
  if (!links) return {};
  return files_of(pid, *links);
}

IoStats LinuxMonitor::get_io_stats(int pid) {
  const common::Expected<std::string> text = proc_info::read_proc_file(process_path(pid) / "io");
  if (!text) return {};
  const proc_info::IoCounters counters = proc_info::parse_io(*text);
  return IoStats{static_cast<std::int64_t>(counters.read_bytes), static_cast<std::int64_t>(counters.write_bytes)};
}

std::vector<ChildProcess> LinuxMonitor::get_child_processes(int pid) {
  std::vector<ChildProcess> out;
  const proc_info::ProcessTable table = processes_.scan_tree(pid);
  for (const pid_t child : table.children(pid)) {
    if (const proc_info::ProcessEntry* entry = table.find(child); entry != nullptr && child != pid) {
      out.push_back(ChildProcess{child, pid, proc_info::outside_text(entry->name)});
    }
  }
  return out;
}

ResourceUsage LinuxMonitor::usage_of(const proc_info::ProcessEntry& entry) {
  ResourceUsage usage;
  const double hz = proc_info::clock_ticks_per_second();
  const double cpu_seconds = static_cast<double>(entry.utime + entry.stime) / hz;
  double lifetime = 0.0;
  if (cpu_.first_look(entry.pid, entry.start_time)) {
    if (const common::Expected<std::string> uptime = proc_info::read_proc_file(context_.proc_root / "uptime")) {
      lifetime = proc_info::parse_uptime(*uptime).value_or(0.0) - static_cast<double>(entry.start_time) / hz;
    }
  }
  usage.cpu_percent = cpu_.sample(entry.pid, entry.start_time, cpu_seconds, lifetime);
  // The stat line's resident page count is the figure the status file shows as VmRSS.
  static const double page_bytes = static_cast<double>(::sysconf(_SC_PAGESIZE));
  usage.memory_mb = static_cast<double>(entry.rss_pages) * page_bytes / 1048576.0;
  return usage;
}

ResourceUsage LinuxMonitor::tree_usage_of(const TreeLook& tree) {
  ResourceUsage usage;
  const double hz = proc_info::clock_ticks_per_second();
  std::uint64_t ticks = 0;
  for (const proc_info::ProcessEntry& entry : tree.entries) {
    ticks += entry.utime + entry.stime + entry.cutime + entry.cstime;
  }
  const proc_info::ProcessEntry& root = tree.root;
  double lifetime = 0.0;
  if (tree_cpu_.first_look(root.pid, root.start_time)) {
    if (const common::Expected<std::string> uptime = proc_info::read_proc_file(context_.proc_root / "uptime")) {
      lifetime = proc_info::parse_uptime(*uptime).value_or(0.0) - static_cast<double>(root.start_time) / hz;
    }
  }
  usage.cpu_percent = tree_cpu_.sample(root.pid, root.start_time, static_cast<double>(ticks) / hz, lifetime);
  usage.memory_mb = tree_memory_mb(tree);
  return usage;
}

double LinuxMonitor::tree_memory_mb(const TreeLook& tree) {
  {
    const std::lock_guard lock(counted_in_mutex_);
    const auto found = counted_in_.find(tree.root.pid);
    if (found != counted_in_.end() && found->second.start_time == tree.root.start_time) {
      const common::Expected<proc_info::CgroupMemoryReading> reading = found->second.cgroup.read();
      if (reading) {
        // A member the cgroup does not list (it moved out, or never got in) holds what it holds
        // besides: its share is read as it would be without the cgroup. Read so, what it left
        // charged to the cgroup counts twice, never less than once.
        std::vector<proc_info::ProcessEntry> outside;
        for (const proc_info::ProcessEntry& member : tree.entries) {
          const pid_t speaker = member.live_thread != 0 ? member.live_thread : member.pid;
          if (!member.ended() && !std::binary_search(reading->threads.begin(), reading->threads.end(), speaker)) {
            outside.push_back(member);
          }
        }
        const double inside_mb = static_cast<double>(reading->kib) / 1024.0;
        return outside.empty() ? inside_mb : inside_mb + memory_.tree_mb(outside, tree.held_files);
      }
      OXLAN_LOG(logger, kDebug,
                "cannot read the memory of the cgroup of process " + std::to_string(tree.root.pid) + " (" +
                    reading.error() + "): its processes are read instead");
    }
  }
  return memory_.tree_mb(tree.entries, tree.held_files);
}

void LinuxMonitor::count_memory_in(int pid, int memory_cgroup) {
  const std::lock_guard lock(counted_in_mutex_);
  counted_in_.erase(pid);
  if (memory_cgroup < 0) return;
  const std::optional<proc_info::ProcessEntry> root = proc_info::read_proc_stat(context_.proc_root, pid);
  if (!root || root->ended()) return;
  common::Expected<proc_info::CgroupMemory> cgroup = proc_info::CgroupMemory::open(memory_cgroup);
  if (!cgroup) {
    OXLAN_LOG(logger, kDebug,
              "cannot count the memory of process " + std::to_string(pid) + " in its cgroup (" + cgroup.error() +
                  "): its processes are read instead");
    return;
  }
  counted_in_.emplace(pid, CountedIn{root->start_time, std::move(*cgroup)});
}

ResourceUsage LinuxMonitor::get_resource_usage(int pid) {
  const std::optional<proc_info::ProcessEntry> entry = proc_info::read_proc_stat(context_.proc_root, pid);
  if (!entry) return {};
  return usage_of(*entry);
}

PidSet LinuxMonitor::_get_pid_tree(int root_pid) {
  PidSet pids{root_pid};
  for (const pid_t pid : processes_.scan_tree(root_pid).descendants(root_pid)) pids.insert(pid);
  return pids;
}

std::vector<ChildProcess> LinuxMonitor::get_descendants(int pid) {
  return descendants_in(processes_.scan_tree(pid), pid);
}

Observation LinuxMonitor::observe(int pid) {
  return observe_reading(pid, {}, true);
}

Observation LinuxMonitor::observe_reading(int pid, const BeforeReading& before_reading, bool read_again) {
  return *observe_with(pid, {}, before_reading, read_again);
}

std::optional<Observation> LinuxMonitor::observe_with(int pid, const std::vector<int>& adopted,
                                                      const BeforeReading& before_reading, bool read_again) {
  Observation observation;
  TreeLook tree = look(pid, true, &before_reading, read_again, adopted);
  observation.failure = tree.failure;
  if (!tree.alive) return observation;  // ended: an empty answer, never a failure
  observation.found = true;
  observation.command = proc_info::outside_text(tree.root.name);
  observation.connections = connections_of(tree);
  observation.descendants = std::move(tree.descendants);
  observation.open_files = std::move(tree.files);
  observation.io = get_io_stats(pid);
  observation.usage = tree_usage_of(tree);
  if (tree.descriptors_refused) observation.degraded = {"open files", "connections"};
  for (const int id : tree.untold_segments) observation.degraded.push_back(untold_maker(id));
  // Nothing below the bound is judged: the run must not claim to watch it.
  if (tree.beyond_bound) {
    observation.degraded.push_back("processes past the first " + std::to_string(proc_info::kMaxTreeProcesses));
  }
  return observation;
}

}  // namespace oxlan::sensor
