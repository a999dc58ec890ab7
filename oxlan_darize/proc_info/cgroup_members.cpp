#include "proc_info/cgroup_members.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "common/owned_fd.hpp"
#include "proc_info/dir_entries.hpp"
#include "proc_info/text_fields.hpp"

namespace oxlan::proc_info {

namespace {

std::string error_text(int error) {
  return std::generic_category().message(error);
}

// The whole text of a file opened for this reading into `text`; 0, or the errno of a failed read.
int read_all(int fd, std::string& text) {
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// One reading of a cgroup and what is below it.
class Reading {
 public:
  common::Expected<std::vector<pid_t>> members(int folder) {
    if (common::Expected<void> read = take(folder, std::string(), 0); !read) return read.take_error();
    return std::move(pids_);
  }

 private:
  // The members of the cgroup open at `folder` (`below`: its path below the first, empty for that
  // one), then those of each cgroup below it. A cgroup below that is removed meanwhile held
  // nothing (only an empty one may be).
  common::Expected<void> take(int folder, const std::string& below, std::size_t depth) {
    const std::string list = below.empty() ? std::string("cgroup.procs") : below + "/cgroup.procs";
    const common::OwnedFd procs(::openat(folder, "cgroup.procs", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (procs.get() < 0) {
      if (!below.empty() && (errno == ENOENT || errno == ENODEV)) return {};
      return common::Error{list + ": " + error_text(errno)};
    }
    std::string text;
    if (const int error = read_all(procs.get(), text); error != 0) {
      if (!below.empty() && error == ENODEV) return {};
      return common::Error{list + ": " + error_text(error)};
    }
    const std::optional<std::vector<pid_t>> listed = parse_cgroup_procs(text);
    if (!listed) return common::Error{list + ": not a list of process numbers"};
    for (const pid_t pid : *listed) {
      // A process the kernel cannot number for this program is one it cannot look at.
      if (pid <= 0) {
        return common::Error{list + ": it holds a process of a PID namespace that this program cannot see into"};
      }
      if (seen_.insert(pid).second) pids_.push_back(pid);
    }
    // Listed through a descriptor of its own: a listing moves its descriptor's place in the folder,
    // and the caller's is read again at the next reading.
    std::vector<std::string> folders;
    const common::OwnedFd listed_folder(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int listing =
        listed_folder.get() < 0
            ? errno
            : for_each_folder(listed_folder.get(), [&folders](std::string_view name) { folders.emplace_back(name); });
    if (listing != 0) {
      if (!below.empty() && (listing == ENOENT || listing == ENODEV)) return {};
      return common::Error{(below.empty() ? std::string(".") : below) + ": " + error_text(listing)};
    }
    for (const std::string& name : folders) {
      const std::string path = below.empty() ? name : below + "/" + name;
      if (++cgroups_ > kMaxCgroupsBelow) {
        return common::Error{"more than " + std::to_string(kMaxCgroupsBelow) + " cgroups below it"};
      }
      if (depth + 1 > kMaxCgroupDepth) {
        return common::Error{path + ": more than " + std::to_string(kMaxCgroupDepth) + " cgroups deep"};
      }
      const common::OwnedFd inside(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      if (inside.get() < 0) {
        if (errno == ENOENT || errno == ENODEV) continue;
        return common::Error{path + ": " + error_text(errno)};
      }
      if (common::Expected<void> read = take(inside.get(), path, depth + 1); !read) return read;
    }
    return {};
  }

  std::vector<pid_t> pids_;
  std::unordered_set<pid_t> seen_;
  std::size_t cgroups_ = 0;
};

}  // namespace

std::optional<std::vector<pid_t>> parse_cgroup_procs(std::string_view text) {
  std::vector<pid_t> pids;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    const std::optional<pid_t> pid = parse_number<pid_t>(line);
    if (!pid || *pid < 0) return std::nullopt;
    pids.push_back(*pid);
  }
  return pids;
}

common::Expected<std::vector<pid_t>> cgroup_members(int folder) {
  return Reading().members(folder);
}

}  // namespace oxlan::proc_info
