#pragma once
// The Linux monitor: /proc for processes, descriptors, counters and memory; the kernel's
// socket table through sock_diag (else `ss` or `netstat`, else /proc/<pid>/net/tcp{,6}) for
// connections, always narrowed to the sockets the watched tree holds.
//
// Descriptors: every look lists each member's descriptor folder (listing a number costs far less
// than reading its link) and first reads every descriptor the listing holds that the last one did
// not (all of them at a process's first look): one opened since the last look is judged at the
// look that first finds it, however many others the tree opened and closed meanwhile. Then it
// reads those the last listing held as well, at most kLookHeldDescriptors of the tree, in turn
// from where the last look stopped: a number closed and opened again between two looks names
// another file. A tree that opened more than kLookNewDescriptors since the last look, or holds
// more than kLookListedDescriptors, cannot be read in full: that is the look's failure, which
// stops the agent, never a share left for later. "The last look" is this monitor's last look at
// the process that reported files (observe) or did not (get_network_connections): one watcher of
// a tree per monitor. A descriptor on a file whose path is too long for its link to be read
// (longer than PATH_MAX) is read with its path rebuilt (rebuild_long_paths); one whose path
// cannot be rebuilt is the look's failure.
//
// Figures: an observation's CPU and memory are those of the whole tree. Where the tree's memory is
// counted in a cgroup (count_memory_in), it is the kernel's account of that cgroup
// (proc_info/cgroup_memory.hpp), read at the same cost whatever the tree's processes share, and
// what its members outside that cgroup hold, read by process as below. Elsewhere it is what its
// processes hold, shared pages counted once (MemoryTracker), with what the files of memory file
// systems that the tree holds open hold (memfds, /dev/shm; found among the descriptors each look
// reads, then looked at again at each look, each file once: in the tree that last counted it when
// several trees hold it), and with what the SysV shared memory segments that the tree made hold,
// attached or not; get_resource_usage answers for one process.
//
// Segments outlive their makers, so a tree's segments are those whose maker (as the kernel's list
// names it) is a member now, or is gone and was a member at an earlier look, and those an earlier
// look found to be the tree's; but never one made before that member started, nor one made after
// the look that found its number no longer the member's (gone, or another process's): the list
// names its maker by number alone, and a number comes round again (a segment another program made
// and left keeps the number of its maker, which a member may be given later; another program may
// be given a member's number once it ended, and make one). Each look reads the list after the
// machine's processes, so a segment that look's reading does not list was made after it had found
// the member gone. One made between the last look that saw the member and the one that found it
// gone may be the member's, and is taken for it. A segment that the reading
// taken before the agent was started (before_start) lists is none of the agent's: every tree
// watched from then on is. When any other segment was made is told first by the readings of the
// list, timed from the machine's boot as a member's start is, which no setting of the wall clock
// moves: it was made after the reading before the one that first listed it. Only for a member
// that started between those two readings (or before this program's first) do the segment's own
// times tell, on the wall clock and cut to the second: one made in the second the member started
// is taken for its own when a reading before it did not list it, and so is one whose times are
// older than that reading (the wall clock was set back meanwhile); with no reading before, whether
// the member made it cannot be told. Such a segment is neither counted nor named as the tree's,
// but named among what the monitor cannot see. A maker that came and went between two looks is
// not seen, as no such process is. Segments of another IPC namespace are out of this program's
// sight.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "proc_info/cgroup_memory.hpp"
#include "proc_info/cpu_tracker.hpp"
#include "proc_info/memory_tracker.hpp"
#include "proc_info/process_cache.hpp"
#include "proc_info/sock_diag.hpp"
#include "proc_info/tcp_socket_cache.hpp"
#include "proc_info/thread_tables.hpp"
#include "sensor/linux_readers.hpp"
#include "sensor/platform_monitor.hpp"

namespace oxlan::sensor {

// Threads of a process whose main thread has ended that one reading of its descriptors tries
// through, each taken as it ended, before the look fails.
inline constexpr int kThreadReadTries = 8;
// Descriptor numbers one look lists in all, and new ones it reads in all: past either the look
// fails. Reading 64,000 new descriptors, each looked up and examined, takes a look some 0.6 s of
// one processor, 16,000 some 0.15 s: a build holds a few thousand files, a crawler some thousands
// of sockets, and they open far fewer between two looks; much past it a look would far outlast
// the half second between two looks.
inline constexpr std::size_t kLookListedDescriptors = std::size_t{1} << 21;
inline constexpr std::size_t kLookNewDescriptors = 65536;
// Descriptors the last listing held too that one look reads again, in turn over the tree.
inline constexpr std::size_t kLookHeldDescriptors = 16384;
// Threads one look lists in all (to find those that hold a descriptor table of their own): past
// it the look fails. Each costs about a microsecond.
inline constexpr std::size_t kLookThreads = 65536;
// io_uring rings one look reads the registered files of, and the most it reads of their listings
// in all: past either the look fails.
inline constexpr std::size_t kLookRings = 4096;
inline constexpr std::size_t kLookRingBytes = std::size_t{16} << 20;
// Files of memory file systems one look measures again; the others count what they held when
// last measured, the longest unmeasured first at the next look.
inline constexpr std::size_t kLookMemoryFiles = 4096;
// Members of a tree remembered (each process a number was a member's once) as the makers its SysV
// segments may name once they are gone.
inline constexpr std::size_t kRememberedMembers = 65536;

class LinuxMonitor : public PlatformMonitor {
 public:
  // `sockets`: the in-process socket table; nullptr (or a refusing one) leaves connections
  // to the programs the probe finds.
  explicit LinuxMonitor(const common::Context& context, std::shared_ptr<proc_info::TcpSocketSource> sockets = nullptr);

  void detect_capabilities() override;

  // Connections of the process and every descendant (at most 1,000 processes).
  std::vector<NetworkConnection> get_network_connections(int pid) override;
  // The connection rows of `ss -tnp` / `netstat -tnp` owned by a process of `pids`.
  std::vector<NetworkConnection> _parse_ss(const PidSet& pids) const;
  std::vector<NetworkConnection> _parse_netstat(const PidSet& pids) const;
  // The connected rows of /proc/<pid>/net/tcp and tcp6 (the tables of that process's network
  // namespace) whose socket is one of `owners`.
  // The TCP tables of the network namespace of the process whose files are at `folder`.
  std::vector<NetworkConnection> _parse_proc_net_tcp(const std::filesystem::path& folder,
                                                     const SocketOwners& owners) const;
  // Files the process (alone) holds open.
  std::vector<FileActivity> get_open_files(int pid) override;
  IoStats get_io_stats(int pid) override;
  // Direct children.
  std::vector<ChildProcess> get_child_processes(int pid) override;
  ResourceUsage get_resource_usage(int pid) override;
  void before_start() override;
  // The process and every descendant.
  PidSet _get_pid_tree(int root_pid);

  std::vector<ChildProcess> get_descendants(int pid) override;
  Observation observe(int pid) override;
  Observation observe_reading(int pid, const BeforeReading& before_reading, bool read_again) override;
  std::optional<Observation> observe_with(int pid, const std::vector<int>& adopted, const BeforeReading& before_reading,
                                          bool read_again) override;
  common::Expected<TreeSegments> shared_memory_left(int pid, std::uint64_t start_time) override;
  void count_memory_in(int pid, int memory_cgroup) override;

  bool _has_ss = false;
  bool _has_netstat = false;
  bool _has_inotifywait = false;

 private:
  // One pass over the tree's descriptor folders: its files and the sockets it holds.
  struct TreeLook {
    bool alive = false;
    proc_info::ProcessEntry root;                  // read during this look
    std::vector<int> members;                      // root first
    std::vector<proc_info::ProcessEntry> entries;  // of the members, in the same order
    std::vector<ChildProcess> descendants;
    std::vector<FileActivity> files;
    SocketOwners owners_here;  // sockets in this program's network namespace
    std::vector<proc_info::HeldSocket> held_here;
    // The files of a member whose tables are those of this namespace (none: the root's).
    std::optional<std::filesystem::path> here_reader;
    // One member's files per other namespace.
    std::vector<std::pair<std::filesystem::path, SocketOwners>> elsewhere;
    bool descriptors_refused = false;  // a member with rights this program lacks kept them from it
    // What this program could not read of the tree for a reason of its own (own_read_failure),
    // or the member that hides its descriptors from it on purpose.
    std::optional<std::string> failure;
    bool beyond_bound = false;  // the tree holds more descendants than one look takes
    // The files of memory file systems the tree holds open that it counts, each once.
    std::vector<proc_info::HeldFile> held_files;
    std::vector<int> untold_segments;  // named as made by a member, which could not be told
  };
  // A descriptor on a file of a memory file system, as last measured.
  struct MemoryFile {
    proc_info::FileId id;
    std::uint64_t allocated_kib = 0;
    unsigned long measured = 0;  // the look that measured it
  };
  // Where the reading of one process's descriptors stands.
  struct DescriptorReading {
    std::uint64_t start_time = 0;  // of the process: a reused id starts afresh
    int resume = 0;                // the number the reading in turn goes on from
    std::vector<int> known;        // the numbers of the last listing, ascending
    unsigned long last_look = 0;
    std::map<int, MemoryFile> memory_files;  // by descriptor number (looks that report files only)
    std::set<int> rings;                     // the numbers on io_uring rings, as last read
  };
  // The reading of a table that threads of a process hold of their own, kept by one of them.
  struct ThreadReading {
    int pid = 0;  // the process
    std::uint64_t process_start = 0;
    proc_info::ProcessFolder folder;  // the thread's
    DescriptorReading reading;        // its start_time the thread's
  };
  // One table a look lists: a member's own, or one that threads of it hold of their own.
  struct Listed {
    std::size_t index = 0;  // the member's, in the look's
    proc_info::ProcessFolder folder;
    DescriptorReading* reading = nullptr;
    std::vector<int> numbers;  // listed now, ascending
    std::vector<int> fresh;    // of them, those the last listing did not hold, ascending
    // A table of some of the member's threads, not the process's own: those threads (the one of
    // `folder` among them), to read it through should one end (empty: the process's own table).
    std::vector<pid_t> threads;
  };
  // `before_reading` (none: nothing to tell) is told what the look is about to read; without
  // `read_again` it reads none of the descriptors the last listing held too. `adopted`: processes
  // that left the tree, looked at with it as more of its members.
  TreeLook look(int pid, bool want_files, const BeforeReading* before_reading, bool read_again,
                const std::vector<int>& adopted = {});
  // `read` of a member's descriptors through `folder` (another thread's, when the one it names
  // ended meanwhile), and why they were refused when they were: a process that ended had none open, one with rights
  // this program lacks leaves them unseen (descriptors_refused), and one that hides them with this program's own rights
  // and nothing more blinds the watch on purpose: the look's failure.
  template <class Read>
  auto read_descriptors(TreeLook& tree, const proc_info::ProcessEntry& entry, proc_info::ProcessFolder& folder,
                        Read read) -> decltype(read(folder));
  // `read` of one listed table: a member's own through read_descriptors; one of its threads' through
  // another thread that shares it when the one read through ended meanwhile.
  template <class Read>
  auto read_table(TreeLook& tree, const proc_info::ProcessEntry& entry, Listed& table, Read read)
      -> decltype(read(table.folder));
  // Judges a refusal of `entry`'s descriptors (those of its thread `thread`, when not 0) into
  // `tree`; true when the process hides them (the look's failure once `again` is set).
  bool refusal_hides(TreeLook& tree, const proc_info::ProcessEntry& entry, bool again, pid_t thread = 0);
  // The links of `entry`'s descriptors `too_long` (read through `folder`), whose paths are too
  // long to be read from them, rebuilt where they can be; one that cannot be is the look's failure.
  std::vector<proc_info::FdLink> long_paths(TreeLook& tree, const proc_info::ProcessEntry& entry,
                                            const proc_info::ProcessFolder& folder, const std::vector<int>& too_long);
  std::vector<NetworkConnection> connections_of(const TreeLook& tree);
  std::vector<FileActivity> files_of(int pid, const std::vector<proc_info::FdLink>& links) const;
  std::filesystem::path process_path(int pid) const;
  // CPU since the last look at that process and resident memory, from its stat line.
  ResourceUsage usage_of(const proc_info::ProcessEntry& entry);
  // The same for the whole tree: its processor time (with that of the children its members
  // waited for) since the last look at it, and the memory it holds, shared pages once.
  ResourceUsage tree_usage_of(const TreeLook& tree);
  // The mebibytes the tree holds: its cgroup's account, where it is counted in one that can be
  // read, with what its members outside the cgroup hold; else what its processes hold.
  double tree_memory_mb(const TreeLook& tree);

  std::optional<std::filesystem::path> ss_path_;
  std::optional<std::filesystem::path> netstat_path_;
  proc_info::ProcessCache processes_;
  proc_info::CpuTracker cpu_;
  proc_info::CpuTracker tree_cpu_;
  proc_info::MemoryTracker memory_;
  // The cgroups trees are counted in, by their root, with the root's start time.
  struct CountedIn {
    std::uint64_t start_time = 0;
    proc_info::CgroupMemory cgroup;
  };
  std::mutex counted_in_mutex_;
  std::map<int, CountedIn> counted_in_;
  std::unique_ptr<proc_info::TcpSocketCache> sockets_;  // none: the programs only
  std::atomic<bool> sockets_refused_{false};
  // Where each process's reading stands, and per tree root the member the next look's reading
  // in turn starts with, so that what one look leaves of it the following ones read. One look
  // at a time works on them.
  DescriptorReading& reading_of(const proc_info::ProcessEntry& entry, bool want_files);
  // The reading of the table that `threads` of `entry` share, kept by the first of them that runs
  // (`folder` made its); none when they have all ended.
  DescriptorReading* thread_reading_of(const proc_info::ProcessEntry& entry, proc_info::ProcessFolder& folder,
                                       bool want_files, const std::vector<pid_t>& threads);
  void forget_readings();
  // Notes whether descriptor `link` of `pid` is on a file of a memory file system.
  void note_memory_file(const proc_info::ProcessFolder& process, const proc_info::FdLink& link,
                        DescriptorReading& reading);
  // Whether `file`, behind a descriptor of `pid` whose link reads `target`, is a file of a memory
  // file system (the devices' verdicts are remembered for the look, by mount namespace).
  bool holds_memory(const proc_info::ProcessFolder& process, std::string_view target,
                    const proc_info::DescriptorFile& file);
  // Measures again what the members' memory files hold (at most kLookMemoryFiles of them) and
  // answers the files and `segments` the tree counts: each once, and none that another tree
  // counted since this one's last look.
  std::vector<proc_info::HeldFile> held_files_of(const TreeLook& tree,
                                                 const std::map<proc_info::FileId, std::uint64_t>& segments);
  // Members by pid, each with its start time (clock ticks after the machine's boot).
  using MemberStarts = std::unordered_map<int, std::uint64_t>;
  // One process a number was a member's: its start (clock ticks after boot), and the reading of the
  // list taken in the look that found the number no longer that process's (none: no look has yet).
  struct MemberStint {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> left;
    // It stands for every process given the number from its start on (the ledger was full).
    bool from_then_on = false;
  };
  // What one tree's segments are judged by.
  struct SegmentLedger {
    // Every member seen, by pid, in the order they had it (at most kRememberedMembers in all).
    std::unordered_map<int, std::vector<MemberStint>> members;
    std::size_t stints = 0;
    std::set<int> open;  // the pids whose last member no look has found gone yet
    std::set<int> made;  // the segments found to be the tree's at its last look
    unsigned long last_look = 0;
  };
  // When a segment was first listed, in seconds after the machine's boot (as process starts are
  // counted, which no setting of the wall clock moves): it was made after the reading before
  // (none: this program's first) and by the reading that first showed it (none: the boot could not
  // be read); and the boot on the wall clock then, which places its times.
  struct SegmentSighting {
    int creator = 0;  // its maker as then listed
    std::optional<double> unlisted_at;
    std::optional<double> first_seen;
    std::optional<double> boot_time;
    bool before_start = false;  // listed by the reading taken before the agent was started
    // The number of the last reading that did not list it (none: this program's first listed it).
    std::optional<std::uint64_t> unlisted_reading;
  };
  // The SysV segments the tree made, by their FileId, and the kibibytes each holds; a list this
  // program could not read for a reason of its own is the look's failure.
  // `table`: the machine's processes, as this look read them.
  std::map<proc_info::FileId, std::uint64_t> segments_of(TreeLook& tree, const proc_info::ProcessTable& table);
  // The kernel's list of segments; none when there is none to read (no SysV IPC), or it could
  // not be read (then `failure` says why, when the reason is this program's own). Notes when each
  // segment was first listed.
  // `before_start`: this reading is the one before the agent is started.
  std::optional<std::vector<SharedSegment>> shared_segments(std::optional<std::string>& failure,
                                                            bool before_start = false);
  // The segments of `table` that are the tree's, by its ledger (updated) and its live members,
  // and those whose maker, named as one of them, could not be told.
  TreeSegments made_by(SegmentLedger& ledger, const std::vector<SharedSegment>& table,
                       const MemberStarts& members) const;
  // Whether the readings show that `segment` was made after reading number `reading`.
  bool made_after_reading(const SharedSegment& segment, std::uint64_t reading) const;
  // Whether `segment` was made since a process started at `start` (clock ticks after boot): not
  // when the readings of the list, or its times, show it was there before; untold when nothing
  // tells (it was first listed by this program's first reading of the list, in the second the
  // process started, or its times or the boot's could not be read).
  enum class Made { kYes, kNo, kUntold };
  Made made_since(const SharedSegment& segment, std::uint64_t start) const;
  // Whether no process has the number `pid` (a zombie still has it).
  bool gone(int pid) const;
  std::map<std::pair<int, std::uint64_t>, SegmentLedger> segment_ledgers_;  // by root and its start time
  std::unordered_map<int, SegmentSighting> segment_sightings_;              // by segment id, those listed now
  std::optional<double> last_reading_;  // seconds after boot of the last reading of the list
  std::uint64_t readings_ = 0;          // readings of the list so far: the number of the last
  // By mount namespace (the inode of its /proc/<pid>/ns/mnt) and st_dev: a memory file system.
  std::map<std::pair<std::uint64_t, std::uint64_t>, bool> memory_devices_;
  std::map<int, std::uint64_t> mount_namespaces_;  // each member's, as this look found it
  unsigned long memory_devices_look_ = 0;          // the look they were read in
  std::set<std::uint64_t> memfd_devices_;          // st_dev of the kernel's own memory mounts
  struct FileClaim {
    std::pair<int, std::uint64_t> root;  // the tree's root and its start time
    unsigned long look = 0;
  };
  std::map<proc_info::FileId, FileClaim> file_claims_;
  std::map<std::pair<int, std::uint64_t>, unsigned long> tree_looks_;  // by root: its last look
  std::mutex look_mutex_;
  unsigned long looks_ = 0;
  std::array<std::unordered_map<int, DescriptorReading>, 2> descriptor_readings_;  // [want_files]
  std::array<std::unordered_map<pid_t, ThreadReading>, 2> thread_readings_;        // [want_files], by thread
  // Whether two threads share a descriptor table; none where the system cannot tell.
  std::optional<proc_info::TableComparer> table_comparer_;
  std::unordered_map<int, std::size_t> member_resume_;
};

}  // namespace oxlan::sensor
