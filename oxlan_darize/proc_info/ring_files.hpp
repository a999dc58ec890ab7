#pragma once
// The files registered with an io_uring ring. A process may hand a ring its files and close their
// descriptors (or open them straight into the ring): the ring then holds them, and the process
// reads and writes them through it, while its descriptor folder shows only the ring. The ring's
// /proc/<pid>/fdinfo/<fd> entry lists them, one line a slot ("UserFiles:" and its count, then
// "%5u: PATH" for each slot that holds a file, then "UserBufs:"), each path escaped as the
// kernel escapes a name in a list of mounts (a blank, tab, line feed or backslash as "\ooo").
// Older kernels wrote a slot's last name only, unescaped, and "<none>" for an empty slot: such a
// name is not a whole path. The kernel writes the listing only while nothing else holds the
// ring: a ring in use shows no "UserFiles:" line at all (or, on older kernels, no slots).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "proc_info/process_table.hpp"

namespace oxlan::proc_info {

// What a descriptor's link reads for an io_uring ring.
inline constexpr std::string_view kRingTarget = "anon_inode:[io_uring]";

// One reading of a ring's listing.
struct RingListing {
  enum class State {
    kListed,     // `targets` are the files it holds
    kBusy,       // no listing (the ring was in use, or the entry is not a ring's)
    kUnlisted,   // slots counted but none listed: an empty table, or an older kernel's ring in use
    kCut,        // a slot's name is not a whole path (`slot` says which)
    kMalformed,  // the listing is not as the kernel writes it
    kTooLong,    // longer than the reader would read
  };
  State state = State::kMalformed;
  // The file of each listed slot, as a descriptor's link on it would read ("/etc/passwd",
  // "socket:[123]", "/tmp/gone (deleted)").
  std::vector<std::string> targets;
  unsigned slot = 0;
  std::size_t bytes = 0;  // of the text it was read from
};
// The listing of a ring's fdinfo text.
RingListing parse_ring_files(std::string_view fdinfo);

// Reads the listing of the ring behind descriptor `fd` of the process whose files are at
// `folder`, at most `max_bytes` of it (kTooLong past them): a ring in use is read again a few
// times, and told as kBusy when it stays in use (one whose slots stay unlisted as kListed, with
// no files); a descriptor that is no ring any more (closed,
// or another file since) is nothing (std::nullopt). An error (its code a ProcInfoError) when the
// entry cannot be read.
common::Expected<std::optional<RingListing>> read_ring_files(const ProcessFolder& folder, int fd,
                                                             std::size_t max_bytes);

}  // namespace oxlan::proc_info
