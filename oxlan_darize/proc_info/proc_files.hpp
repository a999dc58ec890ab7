#pragma once
// Readers of the Linux process file system: one small file or folder of one process, and the
// pure parsers of their text, so recorded contents can be checked without a live process.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "proc_info/errors.hpp"

namespace oxlan::proc_info {

// The whole content of a /proc file (at most `max_bytes`); the error code (ProcInfoError) tells a
// vanished process from a refused one.
common::Expected<std::string> read_proc_file(const std::filesystem::path& path, std::size_t max_bytes = 1u << 20);

// The number of the first "<key>" line of a status file ("VmRSS:" -> kibibytes).
std::optional<std::uint64_t> parse_status_number(std::string_view status, std::string_view key);

// Bytes fetched from and sent to storage ("read_bytes:" / "write_bytes:" of /proc/<pid>/io).
struct IoCounters {
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
};
IoCounters parse_io(std::string_view text);

// Seconds since boot, the first number of /proc/uptime.
std::optional<double> parse_uptime(std::string_view text);

// The uptime (<proc_root>/uptime) and the wall-clock time of the boot it implies (`clock`'s now
// less the uptime), read together: a pause between the two readings (this thread kept from
// running on a busy machine) would put the boot that much later, so a pair the clock shows was
// not read at once is read again, and the closest pair is taken. Nothing when the uptime cannot
// be read.
struct BootTime {
  double since_boot = 0.0;  // seconds, as /proc counts process starts
  double booted_at = 0.0;   // epoch seconds
};
std::optional<BootTime> read_boot_time(const std::filesystem::path& proc_root, const common::Clock& clock);

// What /proc/<pid>/task/<tid>/schedstat counts of a thread: the time it ran, and the time it
// waited, runnable, for a processor (nanoseconds each).
struct ScheduledTime {
  std::uint64_t running_ns = 0;
  std::uint64_t waiting_ns = 0;
};
// Its first two numbers; nothing for any other text.
std::optional<ScheduledTime> parse_schedstat(std::string_view text);

// One entry of /proc/<pid>/fd: the descriptor number and the link's target text.
struct FdLink {
  int fd = -1;
  std::string target;
};
// Every readable link of the process's descriptor folder, in listing order. A descriptor
// closed while it is read is left out; kNoSuchProcess / kAccessDenied when the folder
// is gone or may not be listed.
common::Expected<std::vector<FdLink>> read_fd_links(const std::filesystem::path& proc_root, int pid);

// Part of a descriptor folder: at most `limit` links from listing position `from` on (0: the
// start), and where the listing stopped when entries were left unread (`next`, for a later
// call's `from`); none when it reached the end.
// Descriptors whose links name a path too long for the kernel to write (longer than PATH_MAX)
// are not among the links but in `too_long`, in listing order (rebuild_long_paths may read them).
struct FdLinkPage {
  std::vector<FdLink> links;
  std::size_t listed = 0;  // entries passed over, readable or not
  std::optional<std::uint64_t> next;
  std::vector<int> too_long;
};
common::Expected<FdLinkPage> read_fd_links(const std::filesystem::path& proc_root, int pid, std::uint64_t from,
                                           std::size_t limit);

// One listing of a descriptor folder, against the numbers an earlier one held (`known`,
// ascending): every number it lists, and the links of the numbers that are new, read in the
// same pass (at most `limit` of them; the new numbers left over are in `unread`). Listing a
// folder costs far less than reading its links, so a process holding very many descriptors can
// be listed at every look and only what it opened since be read.
struct FdListing {
  std::vector<int> numbers;   // ascending
  std::vector<FdLink> fresh;  // of new numbers, ascending; one closed since the listing is left out
  std::vector<int> unread;    // new numbers past `limit`, ascending
  std::size_t tried = 0;      // new numbers whose links it read (at most `limit`)
  std::vector<int> too_long;  // new numbers whose links name a path too long to read, ascending
};
common::Expected<FdListing> list_fd_links(const std::filesystem::path& proc_root, int pid,
                                          const std::vector<int>& known, std::size_t limit);

// The links of the descriptors `numbers` of one folder, each read as it is now: a number closed
// since it was listed is left out, and one whose link names a path too long to read is in
// `too_long` (in the order of `numbers`). kNoSuchProcess when the folder's thread has ended
// (before or while it was read), kAccessDenied when a link was refused.
struct FdReading {
  std::vector<FdLink> links;
  std::vector<int> too_long;
};
common::Expected<FdReading> read_fd_numbers(const std::filesystem::path& proc_root, int pid,
                                            const std::vector<int>& numbers);

// Whether a descriptor's link target may name a file that holds memory: a path (a memfd's
// reads "/memfd:NAME (deleted)"), but no socket, pipe or anonymous inode. Paths right under /dev
// too: a device node there is told apart by its kind, and a file there is one of a devtmpfs.
bool may_hold_memory(std::string_view target);

// The file behind one descriptor, read through <proc_root>/<pid>/fd/<fd>: its identity, its
// kind and its allocated size. Read from what the kernel holds, never asking the file's own file
// system (a FUSE or network one, which the agent may serve itself, might never answer).
struct DescriptorFile {
  std::uint64_t device = 0;  // st_dev
  std::uint64_t inode = 0;
  bool regular = false;
  std::uint64_t allocated_bytes = 0;  // st_blocks of 512 bytes
};
std::optional<DescriptorFile> stat_descriptor(const std::filesystem::path& proc_root, int pid, int fd);

// The fields of one /proc/<pid>/mountinfo line that the watch reads.
struct MountLine {
  std::string_view id;
  std::string_view device;  // "major:minor"
  std::string_view type;
};
// One mountinfo line (without its line feed) split as the kernel writes it: fields separated by
// single spaces, the separator "-" after the optional fields, then exactly three fields. The kernel
// escapes spaces, tabs, line feeds and backslashes within names, but not every byte other readers
// take for a blank (a vertical tab, a carriage return), so a mount point can hold those.
std::optional<MountLine> split_mount_line(std::string_view line);

// Whether a file system of this type (as a mount table names it) keeps its files in memory, so
// that what they hold is memory whoever holds them: tmpfs, ramfs, hugetlbfs, and devtmpfs (a tmpfs
// or a ramfs).
bool is_memory_file_system(std::string_view type);

// The devices (st_dev) of the mounts a /proc/<pid>/mountinfo text lists, each with whether its
// file system keeps its files in memory (is_memory_file_system). A memfd's lives on no listed mount.
std::map<std::uint64_t, bool> parse_mount_devices(std::string_view mountinfo);

// The inode of a "socket:[N]" link target.
std::optional<std::uint64_t> socket_inode(std::string_view target);

// Whether an open descriptor is a file worth reporting: anything with a path except device
// nodes. Sockets, pipes and anonymous inodes have no path; /dev/shm and /dev/mqueue hold
// ordinary shared objects and are kept, as is everything under /proc.
bool is_reported_file(std::string_view target);

// One socket row of /proc/<pid>/net/tcp or tcp6, addresses as text.
struct KernelTcpRow {
  std::string local_ip;
  int local_port = 0;
  std::string remote_ip;
  int remote_port = 0;
  std::string state_code;  // two hexadecimal digits as the kernel writes them ("01")
  std::uint64_t inode = 0;
};
// Rows in file order, a socket (a non-zero inode) once, as last listed; the header line and
// malformed lines are skipped.
std::vector<KernelTcpRow> parse_net_tcp(std::string_view table, bool ipv6);

// The kernel's name of a TCP state code ("01" -> "ESTABLISHED"); the code itself when unknown.
std::string kernel_tcp_state_name(std::string_view code);

// Whether an address text is the unspecified address ("0.0.0.0", "::").
bool is_unspecified_address(std::string_view ip);

// Clock ticks per second of this system (SC_CLK_TCK).
double clock_ticks_per_second();

// Text that came from another process (names, paths) as valid UTF-8, bad bytes as U+FFFD.
std::string outside_text(std::string_view bytes);

}  // namespace oxlan::proc_info
