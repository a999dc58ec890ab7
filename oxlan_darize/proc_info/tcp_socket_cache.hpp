#pragma once
// The kernel's TCP rows for the sockets a watched tree holds, remembered per socket inode.
// A dump of the kernel's socket table walks every bucket of its connection hash, about a
// millisecond per address family on a machine with much memory however few sockets exist,
// so the cache dumps only when a held TCP socket is new or not yet settled (connecting, or
// not connected yet), when a settled one is no longer where the last dump saw it (a socket
// may be disconnected and connected to another peer: each look asks the kernel for each
// settled socket by its two ends, a hash look-up), and at least every `refresh_seconds`.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "proc_info/sock_diag.hpp"

namespace oxlan::proc_info {

// A socket descriptor of a watched process.
struct HeldSocket {
  std::uint64_t inode = 0;
  int pid = 0;
  int fd = -1;
};

class TcpSocketCache {
 public:
  TcpSocketCache(std::shared_ptr<TcpSocketSource> source, std::filesystem::path proc_root, const common::Clock& clock,
                 double refresh_seconds = 5.0);

  // The current row of every held socket that is a TCP connection (listeners and sockets
  // without a peer have none), in the order of the kernel's table; each inode once. The source's failure
  // (ProcInfoError::kRefused when the kernel will not serve it) when a dump was needed and failed.
  common::Expected<std::vector<DiagSocket>> rows_for(const std::vector<HeldSocket>& held);

  int dumps() const { return dumps_; }
  // How many times settled sockets were asked about one by one instead of dumping.
  int look_ups() const { return look_ups_; }

 private:
  enum class Kind { kUnknown, kTcp, kOther };
  struct Entry {
    Kind kind = Kind::kUnknown;
    std::optional<DiagSocket> row;
    bool seen_in_dump = false;
    double last_held = 0.0;
    std::size_t position = 0;  // of its row in the last dump, so rows come in the kernel's order
  };
  Kind classify(const HeldSocket& socket) const;
  static bool settled(const Entry& entry);
  // Whether every one of these settled sockets is still where the last dump saw it.
  bool still_where_seen(const std::vector<std::uint64_t>& inodes);

  std::shared_ptr<TcpSocketSource> source_;
  std::filesystem::path proc_root_;
  const common::Clock& clock_;
  double refresh_seconds_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::optional<double> last_dump_;
  int dumps_ = 0;
  int look_ups_ = 0;
};

}  // namespace oxlan::proc_info
