#pragma once
// The paths of files a process holds open under folders so deep that the kernel cannot write
// them into the descriptors' links (a path longer than PATH_MAX: readlink answers ENAMETOOLONG,
// however short each call that made it was). The kernel writes such a path whole into a
// process's list of mappings, which has no such bound: this program opens the file again through
// the descriptor, maps one page of it (never touched, so never read), and reads the path from its
// own list. Opening a file asks its file system, which a FUSE or network one may never answer
// (the agent may serve it itself): only files of the local file systems whose opening waits on no
// other process are opened. Everything else of the descriptor is read from what the kernel holds.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "proc_info/proc_files.hpp"
#include "proc_info/process_table.hpp"

namespace oxlan::proc_info {

// Descriptors rebuilt by one call at most; the rest are left unread.
inline constexpr std::size_t kMostLongPaths = 64;

struct LongPaths {
  std::vector<FdLink> rebuilt;  // each with its whole path, as its link would read
  std::vector<int> unread;      // open still, on a file whose path could not be rebuilt
};
// The paths of descriptors `fds` of the process whose files are at `process`, through this
// program's own <proc_root>/self. A descriptor closed meanwhile is in neither list; one on
// anything but a regular file of such a local file system, or refused, is unread.
LongPaths rebuild_long_paths(const std::filesystem::path& proc_root, const ProcessFolder& process,
                             const std::vector<int>& fds);

// The file system type of every mount a /proc/<pid>/mountinfo text lists, by mount id.
std::map<std::uint64_t, std::string> parse_mount_types(std::string_view mountinfo);

// The path of each mapping of a /proc/<pid>/maps text that begins at one of `starts` (none for a
// mapping of no file).
std::map<std::uint64_t, std::string> parse_mapped_paths(std::string_view maps, const std::set<std::uint64_t>& starts);

}  // namespace oxlan::proc_info
