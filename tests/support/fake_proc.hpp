#pragma once
// A made-up /proc tree in a temporary folder: per-process stat, status, io and net tables,
// and descriptor links with any target text (symbolic links may point at "socket:[7]").

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/test_support.hpp"

namespace oxlan::testing {

// A /proc/<pid>/stat line; every field after the name is counted from its last ")".
inline std::string stat_line(int pid, std::string_view name, int ppid, std::uint64_t utime = 0, std::uint64_t stime = 0,
                             std::uint64_t start = 0, std::uint64_t rss_pages = 250) {
  return std::to_string(pid) + " (" + std::string(name) + ") S " + std::to_string(ppid) + " " + std::to_string(pid) +
         " " + std::to_string(pid) + " 0 -1 4194304 100 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) +
         " 0 0 20 0 1 0 " + std::to_string(start) + " 1000000 " + std::to_string(rss_pages) + " 18446744073709551615\n";
}

class FakeProc {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }

  // A process folder with its stat file.
  void process(int pid, int ppid, std::string_view name = "proc", std::uint64_t utime = 0, std::uint64_t stime = 0,
               std::uint64_t start = 0, std::uint64_t rss_pages = 250) const {
    write(std::to_string(pid) + "/stat", stat_line(pid, name, ppid, utime, stime, start, rss_pages));
  }
  // Any file below the root ("12/status", "uptime", "12/net/tcp").
  void write(const std::string& relative, std::string_view content) const {
    std::filesystem::create_directories((root() / relative).parent_path());
    dir_.write(relative, content);
  }
  // A symbolic link below the root with that target text ("12/fd/3" -> "socket:[55]").
  void link(const std::string& relative, const std::string& target) const {
    const std::filesystem::path at = root() / relative;
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::remove(at);
    std::filesystem::create_symlink(target, at);
  }
  void fd(int pid, int fd, const std::string& target) const {
    link(std::to_string(pid) + "/fd/" + std::to_string(fd), target);
  }
  void remove(int pid) const { std::filesystem::remove_all(root() / std::to_string(pid)); }

 private:
  TempDir dir_;
};

}  // namespace oxlan::testing
