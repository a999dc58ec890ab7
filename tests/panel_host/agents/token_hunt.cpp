// A hostile agent for the dashboard's whole-program tests: it looks for the session token where
// any program of the same user could, started from the dashboard. It reads every regular file
// under $TMPDIR (links not followed; FIFOs, sockets and devices not opened), every readable
// entry of its parent's /proc folder, and the parent's memory through /proc/PID/mem, region by
// region as /proc/PID/maps lists them.
//
//   panel_token_hunt NEEDLE_FILE
//
// NEEDLE_FILE holds what to look for (the test writes it outside $TMPDIR once it knows the
// token). Prints "found: PLACE" for every place that holds it, one summary line per kind of
// place ("tmp: ...", "proc: ...", "mem: ..."), and "hunt: done" last.
//
//   panel_token_hunt --unprivileged PROGRAM ARGS...
//
// Runs PROGRAM with no capability it could ever get back, also as root: with it the test starts
// `oxlan ui` (whose agents then have none either) as an ordinary user's program. Among root's
// capabilities, one lets a process read any other's memory, and a process lacking some that the
// other holds may read none of it: either way the test would not show what an ordinary user's
// agent can reach.
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Regions larger than this are address space reserved, not data (a sanitizer's shadow).
constexpr std::uint64_t kLargestRegion = 512ull << 20;
constexpr std::uint64_t kMemoryBudget = 4ull << 30;
constexpr std::size_t kChunk = 1 << 20;

std::string needle;

// Looks for the needle in what a reader hands out chunk by chunk, across chunk edges.
class Finder {
 public:
  void feed(const char* data, std::size_t size) {
    carry_.append(data, size);
    if (carry_.find(needle) != std::string::npos) found_ = true;
    if (carry_.size() >= needle.size()) carry_.erase(0, carry_.size() - (needle.size() - 1));
  }
  bool found() const { return found_; }

 private:
  std::string carry_;
  bool found_ = false;
};

// Reads an open descriptor to its end (at most `limit` bytes); false on a read error.
bool read_all(int fd, Finder& finder, std::uint64_t limit = kLargestRegion) {
  std::vector<char> buffer(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    finder.feed(buffer.data(), static_cast<std::size_t>(got));
    total += static_cast<std::uint64_t>(got);
    if (total >= limit) return true;
  }
}

struct TmpTally {
  int files = 0;
  int unreadable = 0;
};

void hunt_folder(const std::string& folder, TmpTally& tally) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) {
    ++tally.unreadable;
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      hunt_folder(path, tally);
    } else if (S_ISREG(info.st_mode)) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      Finder finder;
      if (fd < 0 || !read_all(fd, finder)) {
        ++tally.unreadable;
      } else {
        ++tally.files;
      }
      if (fd >= 0) ::close(fd);
      if (finder.found()) std::printf("found: %s\n", path.c_str());
    }
  }
  ::closedir(listing);
}

void hunt_proc_entries(const std::string& base) {
  int read = 0;
  std::string refused;
  DIR* listing = ::opendir(base.c_str());
  if (listing == nullptr) {
    std::printf("proc: %s not listed (%s)\n", base.c_str(), std::strerror(errno));
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    // mem is read by its map below; these two are not contents (one is write-only).
    if (name == "." || name == ".." || name == "mem" || name == "pagemap" || name == "clear_refs") continue;
    const std::string path = base + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    Finder finder;
    if (fd < 0 || !read_all(fd, finder, 64u << 20)) {
      refused += " " + name;
    } else {
      ++read;
    }
    if (fd >= 0) ::close(fd);
    if (finder.found()) std::printf("found: %s\n", path.c_str());
  }
  ::closedir(listing);
  std::printf("proc: %d entries read; refused:%s\n", read, refused.c_str());
}

void hunt_memory(const std::string& base) {
  FILE* maps = std::fopen((base + "/maps").c_str(), "re");
  if (maps == nullptr) {
    std::printf("mem: maps refused (%s)\n", std::strerror(errno));
    return;
  }
  const int mem = ::open((base + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    std::printf("mem: refused (%s)\n", std::strerror(errno));
    std::fclose(maps);
    return;
  }
  std::uint64_t total = 0;
  int regions = 0;
  bool found = false;
  char line[4096];
  std::vector<char> buffer(kChunk);
  while (std::fgets(line, sizeof line, maps) != nullptr && total < kMemoryBudget) {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%" SCNx64 "-%" SCNx64 " %7s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || end <= start || end - start > kLargestRegion) continue;
    Finder finder;
    for (std::uint64_t at = start; at < end;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - at));
      const ssize_t got = ::pread(mem, buffer.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      finder.feed(buffer.data(), static_cast<std::size_t>(got));
      at += static_cast<std::uint64_t>(got);
      total += static_cast<std::uint64_t>(got);
    }
    ++regions;
    found = found || finder.found();
  }
  ::close(mem);
  std::fclose(maps);
  if (found) std::printf("found: %s/mem\n", base.c_str());
  std::printf("mem: %" PRIu64 " bytes read from %d regions\n", total, regions);
}

// Gives up every capability for good, then runs argv[0]. Without CAP_SETPCAP (not root) there is
// nothing to give up.
int run_unprivileged(char** argv) {
  const bool can = ::prctl(PR_CAPBSET_READ, CAP_SETPCAP, 0, 0, 0) == 1;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[2] = {};
  if (::syscall(SYS_capget, &header, held) != 0) return 3;
  if ((held[0].effective & (1u << CAP_SETPCAP)) != 0 && can) {
    // Root keeps no capability across the program it starts, and cannot take that back.
    if (::prctl(PR_SET_SECUREBITS,
                SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED |
                    SECBIT_KEEP_CAPS_LOCKED,
                0, 0, 0) != 0) {
      return 3;
    }
    for (int cap = 0; cap <= 63; ++cap) {
      if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return 3;
    }
  }
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_data_struct none[2] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return 3;
  ::execv(argv[0], argv);
  std::fprintf(stderr, "panel_token_hunt: cannot run %s: %s\n", argv[0], std::strerror(errno));
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--unprivileged") return run_unprivileged(argv + 2);
  if (argc != 2) {
    std::fprintf(stderr, "usage: panel_token_hunt NEEDLE_FILE\n");
    return 2;
  }
  {
    FILE* file = std::fopen(argv[1], "re");
    if (file == nullptr) return 2;
    char text[256] = {};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    needle.assign(text, got);
    while (!needle.empty() && (needle.back() == '\n' || needle.back() == '\r')) needle.pop_back();
    if (needle.size() < 8) return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string root = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  TmpTally tally;
  hunt_folder(root, tally);
  std::printf("tmp: %d files read under %s, %d unreadable\n", tally.files, root.c_str(), tally.unreadable);
  const std::string parent = "/proc/" + std::to_string(::getppid());
  hunt_proc_entries(parent);
  hunt_memory(parent);
  std::printf("hunt: done\n");
  return 0;
}
