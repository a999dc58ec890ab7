#include "proc_info/long_paths.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/owned_fd.hpp"
#include "proc_info/text_fields.hpp"

namespace oxlan::proc_info {

namespace {

namespace fs = std::filesystem;

// Local file systems whose opening of a file waits on no other process: disk ones and those that
// keep their files in memory. Not FUSE (the agent may serve it), no network one, nor overlay, whose
// opening opens a file of the layers below it; nor hugetlbfs, whose files map only in whole huge
// pages, which a private mapping of one would take from the machine's few.
constexpr std::string_view kOpenedFileSystems[] = {"ext2", "ext3",  "ext4",     "xfs",  "btrfs",
                                                   "f2fs", "tmpfs", "devtmpfs", "ramfs"};
// A mount table is some kilobytes; the most read of one.
constexpr std::size_t kMountTableBytes = std::size_t{4} << 20;
// This program's own list of mappings, with the long paths it is read for.
constexpr std::size_t kMapsBytes = std::size_t{64} << 20;

// One page of a mapping this program made, undone when it goes.
class Mapping {
 public:
  explicit Mapping(void* at) : at_(at) {}
  ~Mapping() {
    if (at_ != MAP_FAILED) ::munmap(at_, 1);
  }
  Mapping(Mapping&& other) noexcept : at_(std::exchange(other.at_, MAP_FAILED)) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping& operator=(Mapping&&) = delete;
  std::uint64_t start() const { return reinterpret_cast<std::uintptr_t>(at_); }

 private:
  void* at_;
};

enum class Opened { kMapped, kClosed, kUnread };

}  // namespace

std::map<std::uint64_t, std::string> parse_mount_types(std::string_view mountinfo) {
  std::map<std::uint64_t, std::string> types;
  std::set<std::uint64_t> twice;
  for (const std::string_view line : split_at(mountinfo, '\n')) {
    const std::optional<MountLine> mount = split_mount_line(line);
    const std::optional<std::uint64_t> id = mount ? parse_number<std::uint64_t>(mount->id) : std::nullopt;
    if (!id) continue;
    if (!types.emplace(*id, std::string(mount->type)).second) twice.insert(*id);
  }
  // A mount listed twice is none that can be told.
  for (const std::uint64_t id : twice) types.erase(id);
  return types;
}

std::map<std::uint64_t, std::string> parse_mapped_paths(std::string_view maps, const std::set<std::uint64_t>& starts) {
  // "7f0000000000-7f0000001000 r--p 00000000 fe:00 1234           /the/path (deleted)"
  std::map<std::uint64_t, std::string> paths;
  for (const std::string_view line : split_at(maps, '\n')) {
    const std::size_t dash = line.find('-');
    if (dash == std::string_view::npos) continue;
    const std::optional<std::uint64_t> start = parse_number<std::uint64_t>(line.substr(0, dash), 16);
    if (!start || !starts.contains(*start)) continue;
    // Five fields, then blanks up to the path's column.
    std::size_t at = 0;
    for (int field = 0; field < 5 && at != std::string_view::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at == std::string_view::npos) continue;
    while (at < line.size() && line[at] == ' ') ++at;
    if (at < line.size()) paths.emplace(*start, std::string(line.substr(at)));
  }
  return paths;
}

namespace {

// Maps a page of the file behind descriptor `fd` of `process` (into `mappings`) when it is a
// regular file of a file system whose opening waits on no one.
Opened map_descriptor(const fs::path& proc_root, const ProcessFolder& process, int fd,
                      std::optional<std::map<std::uint64_t, std::string>>& types, std::vector<Mapping>& mappings) {
  // A handle on the file that opens nothing of it: the link is followed within the kernel.
  const common::OwnedFd handle(::open((process.path() / "fd" / std::to_string(fd)).c_str(), O_PATH | O_CLOEXEC));
  if (!handle) return errno == ENOENT ? Opened::kClosed : Opened::kUnread;
  struct statx status {};
  if (::statx(handle.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MNT_ID, &status) != 0 ||
      (status.stx_mask & (STATX_TYPE | STATX_MNT_ID)) != (STATX_TYPE | STATX_MNT_ID) || !S_ISREG(status.stx_mode)) {
    return Opened::kUnread;
  }
  // The mount as the process sees it: it may have mounts of its own, out of this program's sight.
  if (!types) {
    const common::Expected<std::string> table = read_proc_file(process.path() / "mountinfo", kMountTableBytes);
    types = table ? parse_mount_types(*table) : std::map<std::uint64_t, std::string>{};
  }
  const auto type = types->find(status.stx_mnt_id);
  if (type == types->end() || std::find(std::begin(kOpenedFileSystems), std::end(kOpenedFileSystems), type->second) ==
                                  std::end(kOpenedFileSystems)) {
    return Opened::kUnread;
  }
  // Opened again through the handle, so it is the same file whatever the descriptor holds now;
  // without waiting on a lease another process holds.
  const common::OwnedFd file(::open((proc_root / "self" / "fd" / std::to_string(handle.get())).c_str(),
                                    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return Opened::kUnread;
  void* const at = ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, file.get(), 0);
  if (at == MAP_FAILED) return Opened::kUnread;
  mappings.emplace_back(at);
  return Opened::kMapped;
}

}  // namespace

LongPaths rebuild_long_paths(const fs::path& proc_root, const ProcessFolder& process, const std::vector<int>& fds) {
  LongPaths paths;
  std::optional<std::map<std::uint64_t, std::string>> types;
  std::vector<Mapping> mappings;
  std::vector<std::pair<int, std::uint64_t>> mapped;  // descriptor, start of its mapping
  std::size_t tried = 0;
  for (const int fd : fds) {
    if (tried == kMostLongPaths) {
      paths.unread.push_back(fd);
      continue;
    }
    ++tried;
    switch (map_descriptor(proc_root, process, fd, types, mappings)) {
      case Opened::kMapped:
        mapped.emplace_back(fd, mappings.back().start());
        break;
      case Opened::kUnread:
        paths.unread.push_back(fd);
        break;
      case Opened::kClosed:
        break;
    }
  }
  if (mapped.empty()) return paths;
  std::set<std::uint64_t> starts;
  for (const auto& [fd, start] : mapped) starts.insert(start);
  const common::Expected<std::string> maps = read_proc_file(proc_root / "self" / "maps", kMapsBytes);
  const std::map<std::uint64_t, std::string> found =
      maps ? parse_mapped_paths(*maps, starts) : std::map<std::uint64_t, std::string>{};
  for (const auto& [fd, start] : mapped) {
    const auto path = found.find(start);
    if (path != found.end() && path->second.starts_with('/')) {
      paths.rebuilt.push_back(FdLink{fd, path->second});
    } else {
      paths.unread.push_back(fd);
    }
  }
  std::sort(paths.unread.begin(), paths.unread.end());
  return paths;
}

}  // namespace oxlan::proc_info
