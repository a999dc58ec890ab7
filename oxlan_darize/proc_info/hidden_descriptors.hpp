#pragma once
// Why the descriptor folder of a process may not be read, from what /proc shows anyone of it
// (its stat and status files): the kernel refuses it for a process that has ended or is ending
// (it has no memory left, and no descriptor either), for one that runs with rights this program
// does not have (another user's, or capabilities an executable file gave it), and for one that
// made itself non-dumpable. The first two are no fault of the agent's; the last, by a process
// with this program's own rights and nothing more, is the agent blinding its watch on purpose.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/expected.hpp"
#include "proc_info/process_table.hpp"

namespace oxlan::proc_info {

// The rights a process runs with, as its status file shows them (to any reader).
struct ProcessRights {
  std::array<std::uint64_t, 4> uids{};  // real, effective, saved, file system
  std::array<std::uint64_t, 4> gids{};
  std::uint64_t capabilities = 0;  // the permitted, effective and ambient sets together
  bool kill_pending = false;       // a SIGKILL waits for it (its own or its whole group's)
};
// The rights of a status text; nothing when a line it needs is missing or malformed.
std::optional<ProcessRights> parse_rights(std::string_view status);

enum class Refusal {
  kEnded,        // ended or ending (or its number is another process's now): nothing is open
  kOtherRights,  // runs with rights this program does not have, or cannot be told apart
  kHidden,       // runs with this program's own rights and nothing more, and hides its descriptors
};

// Why the descriptors of `entry` (as a scan read it) were refused, read from <proc_root>/<pid>
// and this program's own <proc_root>/self. A process is ending once every one of its threads
// has ended or is exiting, or a SIGKILL waits for it: a main thread that ended while others run
// on leaves their descriptors open. Capabilities count as rights only in this program's own user
// namespace: those a process holds in a namespace it made itself reach nothing of this
// program's. An error only when this program could not read for a reason of its own.
common::Expected<Refusal> why_refused(const std::filesystem::path& proc_root, const ProcessEntry& entry);
// The same for the descriptor table of one thread of that process: a thread may run with rights
// of its own (its user ids changed by a raw system call), and a thread that ended holds nothing.
common::Expected<Refusal> why_thread_refused(const std::filesystem::path& proc_root, const ProcessEntry& entry,
                                             pid_t thread);

}  // namespace oxlan::proc_info
