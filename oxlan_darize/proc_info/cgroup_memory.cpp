#include "proc_info/cgroup_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "proc_info/text_fields.hpp"

namespace oxlan::proc_info {

namespace {

using common::Error;
using common::Expected;

// The most read of memory.stat, and of a cgroup's list of threads (some seven bytes each).
constexpr std::size_t kStatBytes = 64 * 1024;
constexpr std::size_t kThreadListBytes = std::size_t{16} << 20;

// a - b, or 0 where b is larger.
std::uint64_t less(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

std::uint64_t sum(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

std::optional<std::uint64_t> one_number(std::string_view text) {
  return parse_number<std::uint64_t>(trim(text));
}

// The lines of a memory.stat: a name and a number each.
std::optional<std::map<std::string_view, std::uint64_t>> stat_figures(std::string_view stat) {
  std::map<std::string_view, std::uint64_t> figures;
  for (const std::string_view line : split_lines(stat)) {
    const std::vector<std::string_view> words = split_words(line);
    if (words.empty()) continue;
    if (words.size() != 2) return std::nullopt;
    const std::optional<std::uint64_t> value = parse_number<std::uint64_t>(words[1]);
    if (!value) return std::nullopt;
    figures.emplace(words[0], *value);
  }
  return figures;
}

// The whole text behind `fd`, from its start, at most `cap` bytes.
Expected<std::string> read_from_start(int fd, std::size_t cap) {
  std::string text;
  char buffer[4096];
  while (text.size() < cap) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error{std::generic_category().message(errno)};
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return Error{"it holds more than " + std::to_string(cap) + " bytes"};
}

}  // namespace

std::uint64_t stat_lag_bytes() {
  static const std::uint64_t bytes = [] {
    // The processors the machine may bring online, never fewer than are online now.
    const long processors = ::sysconf(_SC_NPROCESSORS_CONF);
    const long page = ::sysconf(_SC_PAGESIZE);
    return kStatLagPages * static_cast<std::uint64_t>(page > 0 ? page : 4096) *
           static_cast<std::uint64_t>(processors > 0 ? processors : 1024);
  }();
  return bytes;
}

std::optional<std::uint64_t> cgroup_memory_kib(CgroupMemoryFiles files, std::string_view usage, std::string_view stat,
                                               std::string_view sockets, std::uint64_t lag_bytes) {
  const std::optional<std::uint64_t> charged = one_number(usage);
  const std::optional<std::uint64_t> socket_bytes = trim(sockets).empty() ? 0 : one_number(sockets);
  const auto figures = stat_figures(stat);
  if (!charged || !socket_bytes || !figures) return std::nullopt;
  // The v1 hierarchy's own figures are those of the cgroup alone; its page counter, like every
  // figure of cgroup v2, counts the cgroups below it too ("total_").
  const bool v1 = files == CgroupMemoryFiles::kV1;
  const auto figure = [&](std::string_view v2_name, std::string_view v1_name) -> std::optional<std::uint64_t> {
    const auto found = figures->find(v1 ? v1_name : v2_name);
    if (found == figures->end()) return std::nullopt;
    return found->second;
  };
  const auto or_none = [](std::optional<std::uint64_t> value) { return value.value_or(0); };
  std::uint64_t droppable = 0;
  const std::optional<std::uint64_t> file = figure("file", "total_cache");
  const std::optional<std::uint64_t> shmem = figure("shmem", "total_shmem");
  if (file && shmem) {
    // Pages of memory file systems, of the swap cache (anonymous memory on its way out) and those
    // locked in memory (mlock, SHM_LOCK) are among the file pages, and none may be dropped.
    droppable = less(less(less(*file, *shmem), or_none(figure("swapcached", "total_swapcached"))),
                     or_none(figure("unevictable", "total_unevictable")));
  }
  if (!v1) droppable = sum(droppable, or_none(figure("slab_reclaimable", "")));
  const std::uint64_t left_out = less(droppable, lag_bytes);
  return sum(less(*charged, left_out), *socket_bytes) / 1024;
}

Expected<CgroupMemory> CgroupMemory::open(int folder) {
  const auto open_file = [folder](const char* name) { return ::openat(folder, name, O_RDONLY | O_CLOEXEC); };
  CgroupMemory memory;
  memory.folder_ = ::fcntl(folder, F_DUPFD_CLOEXEC, 3);
  if (memory.folder_ < 0) return Error{"cannot use the cgroup's folder: " + std::generic_category().message(errno)};
  memory.usage_ = open_file("memory.current");
  if (memory.usage_ < 0) {
    memory.files_ = CgroupMemoryFiles::kV1;
    memory.usage_ = open_file("memory.usage_in_bytes");
  }
  if (memory.usage_ < 0) return Error{"the cgroup counts no memory: " + std::generic_category().message(errno)};
  memory.stat_ = open_file("memory.stat");
  if (memory.stat_ < 0) return Error{"cannot open its memory.stat: " + std::generic_category().message(errno)};
  if (memory.files_ == CgroupMemoryFiles::kV1) memory.sockets_ = open_file("memory.kmem.tcp.usage_in_bytes");
  return memory;
}

CgroupMemory::CgroupMemory(CgroupMemory&& other) noexcept {
  *this = std::move(other);
}

CgroupMemory& CgroupMemory::operator=(CgroupMemory&& other) noexcept {
  if (this == &other) return *this;
  close_all();
  files_ = other.files_;
  folder_ = std::exchange(other.folder_, -1);
  usage_ = std::exchange(other.usage_, -1);
  stat_ = std::exchange(other.stat_, -1);
  sockets_ = std::exchange(other.sockets_, -1);
  return *this;
}

CgroupMemory::~CgroupMemory() {
  close_all();
}

void CgroupMemory::close_all() {
  for (int* fd : {&folder_, &usage_, &stat_, &sockets_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

Expected<CgroupMemoryReading> CgroupMemory::read() const {
  const bool v1 = files_ == CgroupMemoryFiles::kV1;
  // Its threads rather than its processes: a process whose main thread has ended is listed by the
  // threads that run on. The v1 hierarchy keeps the list it made for one open file while that
  // file is read again and again: it is opened anew for each reading.
  const int listing = ::openat(folder_, v1 ? "tasks" : "cgroup.threads", O_RDONLY | O_CLOEXEC);
  if (listing < 0) return Error{"cannot open its list of threads: " + std::generic_category().message(errno)};
  Expected<std::string> listed = read_from_start(listing, kThreadListBytes);
  ::close(listing);
  if (!listed) return Error{"cannot read its list of threads: " + listed.error()};
  // The page counter before the figures of what it may leave out, which never lag behind it by
  // more than they are taken to.
  const Expected<std::string> usage = read_from_start(usage_, 256);
  if (!usage) return Error{"cannot read its memory use: " + usage.error()};
  const Expected<std::string> stat = read_from_start(stat_, kStatBytes);
  if (!stat) return Error{"cannot read its memory.stat: " + stat.error()};
  std::string sockets;
  if (sockets_ >= 0) {
    Expected<std::string> read = read_from_start(sockets_, 256);
    if (!read) return Error{"cannot read its socket buffers: " + read.error()};
    sockets = std::move(*read);
  }
  const std::optional<std::uint64_t> kib = cgroup_memory_kib(files_, *usage, *stat, sockets, stat_lag_bytes());
  if (!kib) return Error{"its memory figures are not understood"};
  CgroupMemoryReading reading;
  reading.kib = *kib;
  for (const std::string_view line : split_lines(*listed)) {
    if (const std::optional<int> thread = parse_int(trim(line)); thread && *thread > 0) {
      reading.threads.push_back(static_cast<pid_t>(*thread));
    }
  }
  std::sort(reading.threads.begin(), reading.threads.end());
  return reading;
}

}  // namespace oxlan::proc_info
