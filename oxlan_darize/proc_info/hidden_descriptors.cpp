#include "proc_info/hidden_descriptors.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "proc_info/errors.hpp"
#include "proc_info/proc_files.hpp"
#include "proc_info/text_fields.hpp"

namespace oxlan::proc_info {

namespace {

namespace fs = std::filesystem;

// A status file is some 1.5 KiB; the most read of one.
constexpr std::size_t kStatusBytes = 64u << 10;

// The value of the first line "<key>:" (its blanks trimmed); nothing when there is none.
std::optional<std::string_view> status_value(std::string_view status, std::string_view key) {
  for (const std::string_view line : split_lines(status)) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return trim(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::array<std::uint64_t, 4>> four_ids(std::string_view status, std::string_view key) {
  const std::optional<std::string_view> value = status_value(status, key);
  if (!value) return std::nullopt;
  const std::vector<std::string_view> words = split_words(*value);
  if (words.size() != 4) return std::nullopt;
  std::array<std::uint64_t, 4> ids{};
  for (std::size_t at = 0; at < ids.size(); ++at) {
    const std::optional<std::uint64_t> id = parse_number<std::uint64_t>(words[at]);
    if (!id) return std::nullopt;
    ids[at] = *id;
  }
  return ids;
}

std::optional<std::uint64_t> mask(std::string_view status, std::string_view key) {
  const std::optional<std::string_view> value = status_value(status, key);
  if (!value) return std::nullopt;
  return parse_number<std::uint64_t>(*value, 16);
}

// Whether every id of `theirs` is one of `ours`.
bool among(const std::array<std::uint64_t, 4>& theirs, const std::array<std::uint64_t, 4>& ours) {
  for (const std::uint64_t id : theirs) {
    if (std::find(ours.begin(), ours.end(), id) == ours.end()) return false;
  }
  return true;
}

// A reading that failed for this program's own reason (no descriptor, no memory).
bool own_failure(const common::Expected<std::string>& read) {
  return !read && read.error_code() == ProcInfoError::kOtherFailure;
}

// Why the descriptors of the thread whose files are at `own_files` are refused, from the rights
// it runs with against this program's own.
common::Expected<Refusal> rights_refusal(const fs::path& proc_root, const fs::path& own_files) {
  const common::Expected<std::string> status = read_proc_file(own_files / "status", kStatusBytes);
  if (!status) {
    if (own_failure(status)) return common::Error{"cannot read " + status.error()};
    return status.error_code() == ProcInfoError::kNoSuchProcess ? Refusal::kEnded : Refusal::kOtherRights;
  }
  const common::Expected<std::string> own_status = read_proc_file(proc_root / "self" / "status", kStatusBytes);
  if (own_failure(own_status)) return common::Error{"cannot read " + own_status.error()};
  const std::optional<ProcessRights> theirs = parse_rights(*status);
  const std::optional<ProcessRights> ours = own_status ? parse_rights(*own_status) : std::nullopt;
  if (!theirs || !ours) return Refusal::kOtherRights;  // nothing to tell them apart by
  if (theirs->kill_pending) return Refusal::kEnded;
  if (!among(theirs->uids, ours->uids) || !among(theirs->gids, ours->gids)) return Refusal::kOtherRights;
  if ((theirs->capabilities & ~ours->capabilities) != 0) {
    // Held in this program's own user namespace, they are rights over what it may read; the
    // mapping's text is the same for two processes of one namespace, as the kernel writes it
    // for the one reader.
    const common::Expected<std::string> map = read_proc_file(own_files / "uid_map", kStatusBytes);
    const common::Expected<std::string> own_map = read_proc_file(proc_root / "self" / "uid_map", kStatusBytes);
    for (const common::Expected<std::string>* read : {&map, &own_map}) {
      if (own_failure(*read)) return common::Error{"cannot read " + read->error()};
    }
    if (map.ok() == own_map.ok() && (!map || *map == *own_map)) return Refusal::kOtherRights;
  }
  return Refusal::kHidden;
}

}  // namespace

std::optional<ProcessRights> parse_rights(std::string_view status) {
  const auto uids = four_ids(status, "Uid");
  const auto gids = four_ids(status, "Gid");
  const auto permitted = mask(status, "CapPrm");
  const auto effective = mask(status, "CapEff");
  if (!uids || !gids || !permitted || !effective) return std::nullopt;
  ProcessRights rights{*uids, *gids, *permitted | *effective, false};
  // Kernels before 4.3 have no ambient set.
  if (const auto ambient = mask(status, "CapAmb")) rights.capabilities |= *ambient;
  constexpr std::uint64_t kKillBit = std::uint64_t{1} << (SIGKILL - 1);
  for (const std::string_view key : {"SigPnd", "ShdPnd"}) {
    if (const auto pending = mask(status, key); pending && (*pending & kKillBit) != 0) rights.kill_pending = true;
  }
  return rights;
}

common::Expected<Refusal> why_refused(const fs::path& proc_root, const ProcessEntry& entry) {
  const fs::path folder = proc_root / std::to_string(entry.pid);
  // Read as it stands now: gone, or its number handed on, is a process that ended.
  const common::Expected<std::string> stat = read_proc_file(folder / "stat", 4096);
  if (!stat) {
    if (own_failure(stat)) return common::Error{"cannot read " + stat.error()};
    return stat.error_code() == ProcInfoError::kNoSuchProcess ? Refusal::kEnded : Refusal::kOtherRights;
  }
  const std::optional<ProcessEntry> now = parse_proc_stat(*stat);
  if (!now || now->pid != entry.pid || now->start_time != entry.start_time) return Refusal::kEnded;
  // A main thread that ended while others run on: the process's rights are read through one of
  // those (the threads of one process share its rights).
  fs::path own_files = folder;
  if (now->ended() || now->exiting()) {
    bool unsure = false;
    const std::optional<pid_t> thread = running_thread(proc_root, entry.pid, &unsure);
    if (!thread && !unsure) return Refusal::kEnded;
    if (thread) own_files = folder / "task" / std::to_string(*thread);
  }

  return rights_refusal(proc_root, own_files);
}

common::Expected<Refusal> why_thread_refused(const fs::path& proc_root, const ProcessEntry& entry, pid_t thread) {
  const common::Expected<Refusal> process = why_refused(proc_root, entry);
  if (!process || *process == Refusal::kEnded) return process;
  const fs::path own_files = proc_root / std::to_string(entry.pid) / "task" / std::to_string(thread);
  const common::Expected<std::string> stat = read_proc_file(own_files / "stat", 4096);
  if (!stat) {
    if (own_failure(stat)) return common::Error{"cannot read " + stat.error()};
    return Refusal::kEnded;
  }
  const std::optional<ProcessEntry> now = parse_proc_stat(*stat);
  if (!now || now->pid != thread || now->ended()) return Refusal::kEnded;
  return rights_refusal(proc_root, own_files);
}

}  // namespace oxlan::proc_info
