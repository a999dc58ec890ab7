#include "proc_control/cgroups_below.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace oxlan::proc_control {

namespace {

// The kernel's record of one folder entry (getdents64).
struct SweptEntry {
  std::uint64_t inode;
  std::int64_t next;
  unsigned short size;
  unsigned char type;
  char name[1];
};

// One folder of the walk: its descriptor, the entries read of it and not looked at yet, and its
// name in its parent's entries (which stay as they are until it is done).
struct SweptLevel {
  int fd = -1;
  alignas(std::uint64_t) char entries[1024];
  long read = 0;
  long at = 0;
  const char* name = nullptr;
};

void write_whole(int fd, const char* text, std::size_t size) {
  while (::pwrite(fd, text, size, 0) < 0 && errno == EINTR) {
  }
}

// The next folder entry of `level` that may be a folder, reading more of it as needed; nullptr at
// its end or when it cannot be read.
const SweptEntry* next_folder(SweptLevel& level) {
  for (;;) {
    if (level.at >= level.read) {
      long got = 0;
      do {
        got = ::syscall(SYS_getdents64, level.fd, level.entries, sizeof level.entries);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return nullptr;
      level.read = got;
      level.at = 0;
    }
    const auto* entry = reinterpret_cast<const SweptEntry*>(level.entries + level.at);
    level.at += entry->size;
    if (entry->type != DT_DIR && entry->type != DT_UNKNOWN) continue;
    if (std::strcmp(entry->name, ".") == 0 || std::strcmp(entry->name, "..") == 0) continue;
    return entry;
  }
}

// The folder `name` inside `parent` when it is one of the same cgroup file system (device
// `device`) reached through no link and no mount point; -1 otherwise.
int open_below(int parent, const char* name, dev_t device) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = 0;
  do {
    fd = ::syscall(SYS_openat2, parent, name, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  // Before Linux 5.6 no mount point other than one of another file system can be told apart.
  if (fd < 0 && errno == ENOSYS) fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(static_cast<int>(fd), &status) != 0 || status.st_dev != device || !S_ISDIR(status.st_mode)) {
    ::close(static_cast<int>(fd));
    errno = EXDEV;
    return -1;
  }
  return static_cast<int>(fd);
}

void thaw_folder(int folder, bool v2) {
  const int freeze = ::openat(folder, v2 ? "cgroup.freeze" : "freezer.state", O_WRONLY | O_CLOEXEC);
  if (freeze < 0) return;
  write_whole(freeze, v2 ? "0" : "THAWED", v2 ? 1 : 6);
  ::close(freeze);
}

// Does to one listed thread what the sweep asks.
void act_on_thread(pid_t thread, const BelowSweep& sweep) {
  if (sweep.kill) ::kill(thread, SIGKILL);
  if (sweep.move_to < 0) return;
  char digits[16];
  std::size_t at = sizeof digits;
  for (auto left = static_cast<unsigned>(thread); at > 0 && (left > 0 || at == sizeof digits); left /= 10) {
    digits[--at] = static_cast<char>('0' + left % 10);
  }
  write_whole(sweep.move_to, digits + at, sizeof digits - at);
}

}  // namespace

std::size_t act_on_listed(int folder, const BelowSweep& sweep) {
  const int listing = ::openat(folder, sweep.v2 ? "cgroup.threads" : "tasks", O_RDONLY | O_CLOEXEC);
  if (listing < 0) return 0;
  char chunk[4096];
  off_t offset = 0;
  std::uint64_t number = 0;
  bool in_number = false;
  std::size_t listed = 0;
  const auto end_number = [&] {
    if (in_number && number > 1 && number <= static_cast<std::uint64_t>(INT_MAX)) {
      act_on_thread(static_cast<pid_t>(number), sweep);
      ++listed;
    }
    number = 0;
    in_number = false;
  };
  for (;;) {
    const ssize_t got = ::pread(listing, chunk, sizeof chunk, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    offset += got;
    for (ssize_t at = 0; at < got; ++at) {
      const char c = chunk[at];
      if (c >= '0' && c <= '9') {
        // A number too long for any thread is carried no further.
        if (number <= static_cast<std::uint64_t>(INT_MAX)) number = number * 10 + static_cast<std::uint64_t>(c - '0');
        in_number = true;
      } else {
        end_number();
      }
    }
  }
  end_number();
  ::close(listing);
  return listed;
}

int open_cgroup_below(int parent, const char* name) {
  struct stat status {};
  if (::fstat(parent, &status) != 0) return -1;
  return open_below(parent, name, status.st_dev);
}

BelowSwept sweep_below(int folder, const BelowSweep& sweep) {
  BelowSwept swept;
  struct stat top {};
  if (::fstat(folder, &top) != 0) {
    swept.left = true;
    return swept;
  }
  // Read through a descriptor of its own: the caller's keeps its place.
  SweptLevel levels[kSweptDepth + 1];
  levels[0].fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (levels[0].fd < 0) {
    swept.left = true;
    return swept;
  }
  std::size_t reached = 0;
  int depth = 0;
  for (;;) {
    SweptLevel& here = levels[depth];
    const SweptEntry* entry = next_folder(here);
    if (entry == nullptr) {
      // Everything below this one is done: it goes too.
      ::close(here.fd);
      here.fd = -1;
      if (depth == 0) break;
      --depth;
      if (!sweep.remove || ::unlinkat(levels[depth].fd, here.name, AT_REMOVEDIR) != 0) swept.left = true;
      continue;
    }
    const int below = open_below(here.fd, entry->name, top.st_dev);
    if (below < 0) {
      // A file of a file system that gives no entry's kind is no folder left behind.
      if (entry->type == DT_DIR || errno != ENOTDIR) swept.left = true;
      continue;
    }
    ++reached;
    if (sweep.kill || sweep.move_to >= 0) swept.listed += act_on_listed(below, sweep);
    if (sweep.thaw) thaw_folder(below, sweep.v2);
    if (depth == kSweptDepth || reached >= kSweptFolders) {
      // Beyond the bound: only a folder that holds no other goes.
      ::close(below);
      if (!sweep.remove || ::unlinkat(here.fd, entry->name, AT_REMOVEDIR) != 0) swept.left = true;
      if (reached >= kSweptFolders) {
        swept.left = true;
        for (int open = depth; open >= 0; --open) ::close(levels[open].fd);
        return swept;
      }
      continue;
    }
    ++depth;
    levels[depth].fd = below;
    levels[depth].read = 0;
    levels[depth].at = 0;
    levels[depth].name = entry->name;
  }
  return swept;
}

}  // namespace oxlan::proc_control
