/*
 * Turns the text files and descriptor links of a /proc tree into values the rest of the program
 * can use. Reading and parsing are kept apart: read_proc_file fetches a bounded text, and the
 * parse functions work on text alone, answering none or skipping a line they cannot make out.
 * Failed opens and reads pass through errno_error, whose code tells a process that is gone from
 * one that refuses access. A process's descriptors can be read in one go, page by page from a
 * folder position, or by list_fd_links, which leaves numbers past its limit in a form
 * read_fd_numbers accepts. stat_descriptor and parse_mount_devices build device numbers the same
 * way, so the device of an open file can be looked up among the mounts.
 */
#include "proc_info/proc_files.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "common/owned_fd.hpp"
#include "common/text.hpp"
#include "proc_info/dir_entries.hpp"
#include "proc_info/process_table.hpp"
#include "proc_info/text_fields.hpp"

namespace oxlan::proc_info {

namespace fs = std::filesystem;

namespace {

// The tests run in order, and the last one only reconsiders what the first two left as
// kOtherFailure, so a refusal is not turned into a missing process. ESRCH belongs with ENOENT
// because reading a /proc file that was opened before its process ended fails with it.
common::Error errno_error(int error, const fs::path& path) {
  ProcInfoError code = ProcInfoError::kOtherFailure;
  if (error == ENOENT || error == ESRCH || error == ENOTDIR) code = ProcInfoError::kNoSuchProcess;
  if (error == EACCES || error == EPERM) code = ProcInfoError::kAccessDenied;
  // What is no folder or file to read (a link where a fake root holds one) is not there either;
  // kOtherFailure is left to failures of this program's own.
  if (code == ProcInfoError::kOtherFailure && !own_read_failure(error)) code = ProcInfoError::kNoSuchProcess;
  return common::Error{path.string() + ": " + std::strerror(error), code};
}

// "0100007F:1F90" (or 32 hexadecimal digits for IPv6) as address text and port. The kernel
// prints each 32-bit word of the address as it lies in this machine's memory.
bool parse_endpoint(std::string_view text, bool ipv6, std::string& ip, int& port) {
  // Exactly one colon is accepted. The outputs are written only after every check has passed, so a
  // refused text leaves ip and port as they were.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return false;
  const std::string_view digits = text.substr(0, colon);
  const auto port_value = parse_number<unsigned>(text.substr(colon + 1), 16);
  if (!port_value || *port_value > 0xFFFF) return false;
  const std::size_t words_needed = ipv6 ? 4 : 1;
  // The exact length keeps each substr below within the digits and the copied words within the 16
  // bytes: 8 digits fill 4 of them, 32 digits fill all.
  if (digits.size() != words_needed * 8) return false;
  unsigned char bytes[16];
  for (std::size_t w = 0; w < words_needed; ++w) {
    const auto word = parse_number<std::uint32_t>(digits.substr(w * 8, 8), 16);
    if (!word) return false;
    std::memcpy(bytes + w * 4, &*word, 4);
  }
  char buffer[INET6_ADDRSTRLEN];
  if (inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, buffer, sizeof buffer) == nullptr) return false;
  ip = buffer;
  port = static_cast<int>(*port_value);
  return true;
}

}  // namespace

// Reads up to `max_bytes` and cuts the rest off without an error. A result of exactly that size
// may therefore be partial, which a caller can test for, as MemoryTracker::read does with smaps.
common::Expected<std::string> read_proc_file(const fs::path& path, std::size_t max_bytes) {
  // Non-blocking: a pipe where a file should be must not stall the look.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno_error(errno, path);
  std::string content;
  char buffer[4096];
  while (content.size() < max_bytes) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Nothing to read at the moment counts as the end: an empty pipe that still has a writer
      // gives an empty text, not a failure.
      if (errno == EAGAIN) break;
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return errno_error(error, path);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // The last read may run past the limit, since the loop checks the size only between reads: with
  // a limit of 256, a first read can bring 4096 bytes.
  if (content.size() > max_bytes) content.resize(max_bytes);
  return content;
}

// The key is compared with the start of each line, so it should carry its colon: "Pss:" does not
// match a "Pss_Shmem:" line, while "Pss" would. The first matching line decides; if its second
// word is missing or no number, the answer is none and later lines are not tried.
std::optional<std::uint64_t> parse_status_number(std::string_view status, std::string_view key) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    std::size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view line = status.substr(pos, end - pos);
    if (line.substr(0, key.size()) == key) {
      const std::vector<std::string_view> parts = split_words(line);
      if (parts.size() < 2) return std::nullopt;
      return parse_number<std::uint64_t>(parts[1]);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// Names are compared as whole words, so "cancelled_write_bytes:" is not mistaken for
// "write_bytes:". A figure that cannot be parsed counts as 0, so the caller cannot tell it from a
// true zero.
IoCounters parse_io(std::string_view text) {
  IoCounters counters;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> parts = split_words(text.substr(pos, end - pos));
    if (parts.size() >= 2) {
      if (parts[0] == "read_bytes:") counters.read_bytes = parse_number<std::uint64_t>(parts[1]).value_or(0);
      if (parts[0] == "write_bytes:") counters.write_bytes = parse_number<std::uint64_t>(parts[1]).value_or(0);
    }
    pos = end + 1;
  }
  return counters;
}

// Only the first word is used, and it must be a number to its last character: "350.25 1200.50"
// gives 350.25, "350.25s" gives none.
std::optional<double> parse_uptime(std::string_view text) {
  const std::vector<std::string_view> parts = split_words(text);
  if (parts.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), value);
  if (error != std::errc() || end != parts[0].data() + parts[0].size()) return std::nullopt;
  return value;
}

// Pairs the uptime with the clock by reading the clock on both sides of the file. The uptime was
// taken somewhere between the two, so a pause makes the derived boot moment too late by up to the
// spread; the reading with the smallest spread is kept. With an uptime of 1000 and a clock at
// 51000 afterwards, the boot moment is 50000.
std::optional<BootTime> read_boot_time(const fs::path& proc_root, const common::Clock& clock) {
  // A pair read at once is a few microseconds apart; one this far apart had a pause between.
  constexpr double kAtOnce = 0.005;
  constexpr int kReadings = 4;
  std::optional<BootTime> closest;
  double closest_spread = 0.0;
  for (int reading = 0; reading < kReadings; ++reading) {
    const double before = clock.now();
    const common::Expected<std::string> text = read_proc_file(proc_root / "uptime", 256);
    const double after = clock.now();
    const std::optional<double> since_boot = text ? parse_uptime(*text) : std::nullopt;
    // A failed reading ends the attempts but keeps an earlier good one; the answer is none only
    // when the first reading fails.
    if (!since_boot) return closest;
    if (!closest || after - before < closest_spread) {
      closest = BootTime{*since_boot, after - *since_boot};
      closest_spread = after - before;
    }
    if (closest_spread <= kAtOnce) break;
  }
  return closest;
}

// Takes the first two words and needs both to be numbers; what follows them is ignored.
std::optional<ScheduledTime> parse_schedstat(std::string_view text) {
  const std::vector<std::string_view> parts = split_words(text);
  if (parts.size() < 2) return std::nullopt;
  const std::optional<std::uint64_t> running = parse_number<std::uint64_t>(parts[0]);
  const std::optional<std::uint64_t> waiting = parse_number<std::uint64_t>(parts[1]);
  if (!running || !waiting) return std::nullopt;
  return ScheduledTime{*running, *waiting};
}

// Gives the links that could be read. A descriptor whose link fails is left out without a trace,
// including one whose path is too long, which the paged overload below does report.
common::Expected<std::vector<FdLink>> read_fd_links(const fs::path& proc_root, int pid) {
  const fs::path folder = proc_root / std::to_string(pid) / "fd";
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return errno_error(errno, folder);
  std::vector<FdLink> links;
  char target[4096];
  std::string name;
  const int error = for_each_entry(
      dir_fd,
      [&](std::string_view entry, ino_t) {
        const auto fd = parse_number<int>(entry);
        if (!fd) return;
        name.assign(entry);
        const ssize_t size = ::readlinkat(dir_fd, name.c_str(), target, sizeof target);
        if (size < 0) return;  // closed since the listing, or refused: that descriptor only
        // readlinkat writes no terminating null, so the text is built from the returned size.
        links.push_back(FdLink{*fd, std::string(target, static_cast<std::size_t>(size))});
      },
      /*short_read_ends=*/true);
  ::close(dir_fd);
  // A folder whose process ended while it was listed reads as gone, not as an empty table.
  if (error != 0 && links.empty()) return errno_error(error, folder);
  return links;
}

// Reads at most `limit` entries starting at folder position `from`. Entries that are no numbers
// count towards the limit too, as do links that fail, so the work of one call stays bounded.
common::Expected<FdLinkPage> read_fd_links(const fs::path& proc_root, int pid, std::uint64_t from, std::size_t limit) {
  const fs::path folder = proc_root / std::to_string(pid) / "fd";
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return errno_error(errno, folder);
  FdLinkPage page;
  char target[4096];
  std::string name;
  std::uint64_t last = from;
  const int error = for_each_entry_from(dir_fd, from, [&](std::string_view entry, ino_t, std::uint64_t next) {
    // `last` trails the walk by one entry, so the stored position is that of the first entry not
    // handled. With a limit of 2 over entries 0, 1 and 2, the third finds the page full and stores
    // the position after 1. A folder that ends exactly at the limit never gets here, and page.next
    // keeps its initial value.
    if (page.listed == limit) {
      page.next = last;  // this entry and the rest are for a later call
      return false;
    }
    ++page.listed;
    last = next;
    const auto fd = parse_number<int>(entry);
    if (!fd) return true;
    name.assign(entry);
    const ssize_t size = ::readlinkat(dir_fd, name.c_str(), target, sizeof target);
    if (size >= 0) {
      page.links.push_back(FdLink{*fd, std::string(target, static_cast<std::size_t>(size))});
    } else if (errno == ENAMETOOLONG) {
      page.too_long.push_back(*fd);
    }
    return true;
  });
  ::close(dir_fd);
  // An error part-way through is dropped once a link has been read: the caller gets what was
  // collected.
  if (error != 0 && page.links.empty()) return errno_error(error, folder);
  return page;
}

// Lists all the descriptor numbers, but reads the links only of those not in `known`, which must
// be ascending. With 0, 1, 2 and 5 open, 0, 1 and 3 known and a limit of 1, it reads 2 and puts 5
// in `unread`. A known number is not read again even if it was closed and reused for another file.
common::Expected<FdListing> list_fd_links(const fs::path& proc_root, int pid, const std::vector<int>& known,
                                          std::size_t limit) {
  const fs::path folder = proc_root / std::to_string(pid) / "fd";
  const common::OwnedFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return errno_error(errno, folder);
  FdListing listing;
  const int error = for_each_entry(
      dir_fd.get(),
      [&](std::string_view entry, ino_t) {
        if (const auto fd = parse_number<int>(entry)) listing.numbers.push_back(*fd);
      },
      /*short_read_ends=*/true);
  if (error != 0 && listing.numbers.empty()) return errno_error(error, folder);
  // The kernel lists descriptors in ascending order; another folder (a test's) may not.
  if (!std::is_sorted(listing.numbers.begin(), listing.numbers.end())) {
    std::sort(listing.numbers.begin(), listing.numbers.end());
  }
  // unique removes only neighbouring duplicates, so it relies on the order established above.
  listing.numbers.erase(std::unique(listing.numbers.begin(), listing.numbers.end()), listing.numbers.end());
  char target[4096];
  char name[16];
  auto was = known.begin();
  for (const int fd : listing.numbers) {
    while (was != known.end() && *was < fd) ++was;
    // Both lists ascend, so one pass over `known` serves the whole loop. Known descriptors are
    // passed over before the limit is looked at and use none of it.
    if (was != known.end() && *was == fd) continue;
    if (listing.tried == limit) {
      listing.unread.push_back(fd);
      continue;
    }
    // Counted before the attempt, so links that fail use up the limit as well. One that was closed
    // or refused stays in `numbers` but joins none of the other lists.
    ++listing.tried;
    std::snprintf(name, sizeof name, "%d", fd);
    const ssize_t size = ::readlinkat(dir_fd.get(), name, target, sizeof target);
    if (size >= 0) {
      listing.fresh.push_back(FdLink{fd, std::string(target, static_cast<std::size_t>(size))});
    } else if (errno == ENAMETOOLONG) {
      listing.too_long.push_back(fd);
    }
  }
  return listing;
}

// Reads the links of the given descriptors through one open folder handle, which stays tied to the
// process it was opened for even if the pid is reused. An empty list still fails when the folder
// cannot be opened.
common::Expected<FdReading> read_fd_numbers(const fs::path& proc_root, int pid, const std::vector<int>& numbers) {
  const fs::path folder = proc_root / std::to_string(pid) / "fd";
  const common::OwnedFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return errno_error(errno, folder);
  FdReading reading;
  char target[4096];
  char name[16];
  bool missing = false;
  for (const int fd : numbers) {
    std::snprintf(name, sizeof name, "%d", fd);
    const ssize_t size = ::readlinkat(dir_fd.get(), name, target, sizeof target);
    if (size >= 0) {
      reading.links.push_back(FdLink{fd, std::string(target, static_cast<std::size_t>(size))});
    } else if (errno == ENAMETOOLONG) {
      reading.too_long.push_back(fd);
    } else if (errno == EACCES || errno == EPERM) {
      // Refused since the folder was opened (the process took rights this program lacks, or
      // hid its files): told as a refusal of the folder, never as descriptors it does not hold.
      return errno_error(errno, folder);
    } else {
      missing = true;
    }
  }
  // A descriptor missing since the listing was closed, unless the thread the folder belongs to
  // ended meanwhile (the process may run on in another): then that is told, so that the
  // descriptors are read through another thread rather than taken for closed.
  const fs::path stat = proc_root / std::to_string(pid) / "stat";
  // The errno tested is the one access has just set. Only ENOENT counts as the thread's end; if
  // the check fails otherwise, the missing descriptors are simply left out.
  if (missing && ::access(stat.c_str(), F_OK) != 0 && errno == ENOENT) return errno_error(ENOENT, folder);
  return reading;
}

// Takes "socket:[12345]" to 12345. A bare "socket:[" fails the test for the closing bracket, so
// the length computed below cannot wrap below zero.
std::optional<std::uint64_t> socket_inode(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (target.substr(0, kPrefix.size()) != kPrefix || target.empty() || target.back() != ']') return std::nullopt;
  return parse_number<std::uint64_t>(target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1));
}

// A cheap first filter on the link text. Memfds pass, as their links read "/memfd:name (deleted)",
// while sockets, pipes and anonymous inodes have no leading slash.
bool may_hold_memory(std::string_view target) {
  return !target.empty() && target.front() == '/';
}

namespace {

std::string descriptor_path(const fs::path& proc_root, int pid, int fd) {
  return (proc_root / std::to_string(pid) / "fd" / std::to_string(fd)).string();
}

}  // namespace

// Follows the descriptor's link to the open file itself, so a file deleted since, or a memfd with
// no path, is still found. AT_STATX_DONT_SYNC takes the attributes the kernel already has, rather
// than have a network file system ask its server.
std::optional<DescriptorFile> stat_descriptor(const fs::path& proc_root, int pid, int fd) {
  struct statx status {};
  if (::statx(AT_FDCWD, descriptor_path(proc_root, pid, fd).c_str(), AT_STATX_DONT_SYNC,
              STATX_TYPE | STATX_INO | STATX_BLOCKS, &status) != 0) {
    return std::nullopt;
  }
  // stx_blocks counts units of 512 bytes whatever the file system's own block size: 8 blocks are
  // 4096 bytes. This is the space allocated, which for a sparse file is less than its length.
  return DescriptorFile{static_cast<std::uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor)), status.stx_ino,
                        S_ISREG(status.stx_mode), status.stx_blocks * 512};
}

// The fields returned are views into `line`, so the text must outlive them.
std::optional<MountLine> split_mount_line(std::string_view line) {
  // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
  const std::vector<std::string_view> fields = split_at(line, ' ');
  if (fields.size() < 10) return std::nullopt;  // six fields, the separator, three more
  // The number of optional fields before the separator varies, so it is searched for from the
  // seventh field on. In the example it is the eighth, with exactly three fields after it, and the
  // result is "36", "98:0" and "ext3".
  const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
  if (dash == fields.end() || fields.end() - dash != 4 || (dash + 1)->empty()) return std::nullopt;
  return MountLine{fields[0], fields[2], *(dash + 1)};
}

// Asks where a file's pages live, not whether opening it may wait; so hugetlbfs is here though
// kOpenedFileSystems in long_paths.cpp leaves it out.
bool is_memory_file_system(std::string_view type) {
  constexpr std::string_view kMemoryFileSystems[] = {"tmpfs", "ramfs", "hugetlbfs", "devtmpfs"};
  return std::find(std::begin(kMemoryFileSystems), std::end(kMemoryFileSystems), type) != std::end(kMemoryFileSystems);
}

// Maps each device to whether its file system keeps files in memory. The numbers are decimal here,
// unlike the hexadecimal ones of smaps headers. A device mounted in several places has a line for
// each, and the last one read sets its entry.
std::map<std::uint64_t, bool> parse_mount_devices(std::string_view mountinfo) {
  std::map<std::uint64_t, bool> devices;
  for (const std::string_view line : split_at(mountinfo, '\n')) {
    const std::optional<MountLine> mount = split_mount_line(line);
    if (!mount) continue;
    const std::size_t colon = mount->device.find(':');
    if (colon == std::string_view::npos) continue;
    const auto device_major = parse_number<unsigned>(mount->device.substr(0, colon));
    const auto device_minor = parse_number<unsigned>(mount->device.substr(colon + 1));
    if (!device_major || !device_minor) continue;
    devices[static_cast<std::uint64_t>(makedev(*device_major, *device_minor))] = is_memory_file_system(mount->type);
  }
  return devices;
}

// Of what lies under /dev, only shared memory files and message queues are reported: "/dev/null"
// is not, "/dev/shm/x" is.
bool is_reported_file(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;  // socket:[..], pipe:[..], anon_inode:..
  if (target.substr(0, 5) != "/dev/") return true;
  return target.substr(0, 9) == "/dev/shm/" || target.substr(0, 12) == "/dev/mqueue/";
}

std::vector<KernelTcpRow> parse_net_tcp(std::string_view table, bool ipv6) {
  std::vector<KernelTcpRow> rows;
  // The kernel writes the table a page per read and finds its place again at each: when sockets
  // come and go between two reads, a socket can be listed twice. It is one socket, as last read.
  std::unordered_map<std::uint64_t, std::size_t> row_of_inode;
  // Each turn of the loop starts on a line break and steps over it, which also skips the header. A
  // table without a line break has no rows.
  std::size_t pos = table.find('\n');  // the header line
  while (pos != std::string_view::npos && pos < table.size()) {
    ++pos;
    std::size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    const std::vector<std::string_view> fields = split_words(table.substr(pos, end - pos));
    pos = end;
    // The inode is the tenth word, so a line cut short before it is dropped.
    if (fields.size() < 10) continue;
    KernelTcpRow row;
    if (!parse_endpoint(fields[1], ipv6, row.local_ip, row.local_port)) continue;
    if (!parse_endpoint(fields[2], ipv6, row.remote_ip, row.remote_port)) continue;
    const auto inode = parse_number<std::uint64_t>(fields[9]);
    if (!inode) continue;
    row.state_code = std::string(fields[3]);
    row.inode = *inode;
    if (row.inode != 0) {  // 0: no socket of any process (a closed connection's last state, a queued one)
      // Remembers the index the row is about to get. A repeat overwrites that row in place, so
      // indexes already stored stay right. Rows with inode 0 skip this, since they would otherwise
      // all collapse into one.
      const auto [listed, first] = row_of_inode.try_emplace(row.inode, rows.size());
      if (!first) {
        rows[listed->second] = std::move(row);
        continue;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string kernel_tcp_state_name(std::string_view code) {
  // The position in the list is the kernel's state code, so the order must stay as it is: "0A" is
  // 10, LISTEN. A code outside 1 to 11, such as "0C", or not two digits long, is returned
  // unchanged.
  static constexpr std::string_view kNames[] = {"",           "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                                "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                                "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
  const auto value = parse_number<unsigned>(code, 16);
  if (code.size() == 2 && value && *value >= 1 && *value < std::size(kNames)) return std::string(kNames[*value]);
  return std::string(code);
}

// Compares text, so it relies on the short form inet_ntop writes, as parse_endpoint does; a
// spelled-out "0:0:0:0:0:0:0:0" would not match.
bool is_unspecified_address(std::string_view ip) {
  return ip == "0.0.0.0" || ip == "::";
}

double clock_ticks_per_second() {
  // Asked of the system once and kept, since the value does not change while the program runs; 100
  // stands in if the system gives none.
  static const double ticks = [] {
    const long value = ::sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<double>(value) : 100.0;
  }();
  return ticks;
}

// Linux names may hold arbitrary bytes. Valid UTF-8 is returned byte for byte, and only the rest
// goes through the replacing decoder.
std::string outside_text(std::string_view bytes) {
  if (common::text::is_valid_utf8(bytes)) return std::string(bytes);
  return common::text::decode_utf8_replace(bytes);
}

}  // namespace oxlan::proc_info
