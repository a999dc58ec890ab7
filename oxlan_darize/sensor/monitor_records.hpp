#pragma once
// What a platform monitor answers about one process: its TCP connections, open files and
// child processes as plain records, its storage and CPU/memory figures as two small maps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"
#include "proc_info/process_info.hpp"

namespace oxlan::sensor {

// One TCP connection of a watched process.
struct NetworkConnection {
  std::string remote_ip;
  int remote_port = 0;
  int local_port = 0;  // filled only by the Windows facility road
  std::string state;   // as the source spells it
  int pid = 0;         // the owner the source names; the watched process where it names none
  bool operator==(const NetworkConnection&) const = default;
};

// One file a watched process holds open.
struct FileActivity {
  std::string path;
  int fd = -1;  // -1 where the source gives no descriptor number
  std::string operation;
  int pid = 0;
  bool operator==(const FileActivity&) const = default;
};

// One child (or descendant) of a watched process.
struct ChildProcess {
  int pid = 0;
  int ppid = 0;
  std::string command;
  bool operator==(const ChildProcess&) const = default;
};

enum class MonitoringLevel { BASIC, ENHANCED };

// Text value: "basic" / "enhanced".
std::string_view to_string(MonitoringLevel level);

// Storage bytes a process caused to be read and written ("bytes_read", "bytes_written").
struct IoStats {
  std::int64_t bytes_read = 0;
  std::int64_t bytes_written = 0;
  common::Json to_dict() const;
  bool operator==(const IoStats&) const = default;
};

// CPU use in per cent and resident memory in mebibytes ("cpu_percent", "memory_mb").
struct ResourceUsage {
  double cpu_percent = 0.0;
  double memory_mb = 0.0;
  common::Json to_dict() const;
  bool operator==(const ResourceUsage&) const = default;
};

// Everything one look at a process tree yields: the cheap way to watch an agent, one scan of
// the process table and one read of the socket tables for all of it.
struct Observation {
  // Whether the root was there to be looked at: false when it had ended (or when the monitor
  // has no source that can tell). Never read from the name, which a process may empty.
  bool found = false;
  std::string command;                    // the root's own short name, where the source gives one
  std::vector<ChildProcess> descendants;  // every process below the root, with its real parent
  std::vector<NetworkConnection> connections;
  std::vector<FileActivity> open_files;  // the root's and every descendant's
  IoStats io;                            // the root's
  // Linux: the whole tree's, CPU in per cent of one processor (at most 100) and memory with
  // pages shared among the members counted once; elsewhere the root's.
  ResourceUsage usage;
  // Probes that could not see everything ("open files", "connections"), each named once.
  std::vector<std::string> degraded;
  // What kept the monitor from reading the tree for a reason of this program's own (no
  // descriptor, no memory ...), which says nothing of the tree: then the rest misses what it
  // could not read. None when nothing did.
  std::optional<std::string> failure;
};

// One SysV shared memory segment, as the kernel lists it (/proc/sysvipc/shm).
struct SharedSegment {
  int id = 0;       // its shmid
  int creator = 0;  // the pid that made it, as the reader sees pids (0: out of its sight)
  std::uint64_t size_bytes = 0;
  // What it holds in memory and in swap, where the kernel tells (older ones list neither).
  std::optional<std::uint64_t> held_bytes;
  // When it was last attached, last detached and last changed (made, or its settings set), in
  // epoch seconds, each cut to the whole second; 0: never, or not told.
  std::uint64_t attach_time = 0;
  std::uint64_t detach_time = 0;
  std::uint64_t change_time = 0;

  // What it holds; all of its size where that is not told.
  std::uint64_t held_or_size() const { return held_bytes.value_or(size_bytes); }
  // The earliest of its times that is told (it was made within that second or before it); 0
  // when none is.
  std::uint64_t earliest_time() const {
    std::uint64_t earliest = 0;
    for (const std::uint64_t time : {attach_time, detach_time, change_time}) {
      if (time != 0 && (earliest == 0 || time < earliest)) earliest = time;
    }
    return earliest;
  }
  bool operator==(const SharedSegment&) const = default;
};

// The SysV segments of a tree: those it made, and those that name one of its processes as their
// maker when whether that process made them cannot be told (left where they are, and named).
struct TreeSegments {
  std::vector<SharedSegment> made;
  std::vector<SharedSegment> untold;
};
// How a segment whose maker could not be told is named among what the monitor cannot see.
std::string untold_maker(int id);

// Command lines read from the Windows and macOS process listings are cut to this many
// characters (the facility's answers are not).
inline constexpr std::size_t kCommandLimit = 200;

// True when this build has the optional process-information facility for the running system.
inline constexpr bool PSUTIL_AVAILABLE = proc_info::kProcessInfoAvailable;

}  // namespace oxlan::sensor
