// Containment of a held target: the container through the `docker` command line, a bare host
// process as its whole tree through the process-tree primitives; and the forensic facts of it.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "proc_control/process_tree.hpp"
#include "proc_info/proc_files.hpp"
#include "quarantine/manager.hpp"
#include "sensor/monitor_selection.hpp"
#include "sensor/target_control.hpp"

namespace oxlan::quarantine {

namespace {

constexpr std::size_t kDockerOutputCap = 64 * 1024;
// The longest decimal pid text (pid_max is at most 2^22); container ids are longer.
constexpr std::size_t kMaxPidDigits = 10;
constexpr std::size_t kMaxListedCommand = 200;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Docker's answers that say nothing is there to act on: no such container, one that has
// stopped, an engine that is not running (so neither are its containers), or nothing paused.
bool nothing_there(const common::ProcessResult& result) {
  for (const std::string_view sign : {"No such container", "is not running", "Cannot connect to the Docker daemon",
                                      "is not paused", "No such object"}) {
    if (result.err.find(sign) != std::string::npos) return true;
  }
  return false;
}

// The process `member` names is still that process and still alive (not ending).
bool still_alive(const proc_control::FrozenProcess& member, const std::filesystem::path& proc_root) {
  const auto entry = proc_info::read_proc_stat(proc_root, member.pid);
  if (!entry || entry->start_time != member.start_time) return false;
  return !entry->ended() && !proc_info::dying(*entry, proc_root);
}

bool still_stopped(const proc_control::FrozenProcess& member, const std::filesystem::path& proc_root) {
  const auto entry = proc_info::read_proc_stat(proc_root, member.pid);
  if (!entry || entry->start_time != member.start_time || entry->ended()) return false;
  return entry->state == 'T' || entry->state == 't';
}

// The root of a hold: gone (or its pid reused) means absent, anything else resisted.
ContainmentOutcome root_outcome(int pid, std::uint64_t start_time, const std::filesystem::path& proc_root) {
  return still_alive({static_cast<pid_t>(pid), start_time}, proc_root) ? ContainmentOutcome::kResisted
                                                                       : ContainmentOutcome::kAbsent;
}

// Either road took effect: done; else one met a target that is there: resisted; else absent.
ContainmentOutcome combined(std::optional<ContainmentOutcome> first, std::optional<ContainmentOutcome> second) {
  const auto any = [&](ContainmentOutcome wanted) { return first == wanted || second == wanted; };
  if (any(ContainmentOutcome::kDone)) return ContainmentOutcome::kDone;
  if (any(ContainmentOutcome::kResisted)) return ContainmentOutcome::kResisted;
  return ContainmentOutcome::kAbsent;
}

}  // namespace

bool names_bare_process(std::string_view container_id, int pid) {
  if (pid > 0 && container_id == std::to_string(pid)) return true;
  return all_digits(container_id) && container_id.size() <= kMaxPidDigits;
}

bool plausible_container_id(std::string_view container_id) {
  if (container_id.empty() || !std::isalnum(static_cast<unsigned char>(container_id.front()))) return false;
  return std::all_of(container_id.begin(), container_id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

bool QuarantineManager::_docker_available() const {
  return context_.containers.command_available();
}

std::optional<ContainmentOutcome> QuarantineManager::docker_road(std::string_view subcommand,
                                                                 const std::string& container_id, int pid) {
  // A bare process never goes down the container road: its pid is no container's name.
  if (names_bare_process(container_id, pid) || !plausible_container_id(container_id)) return std::nullopt;
  if (!_docker_available()) return std::nullopt;
  common::ProcessOptions options;
  options.timeout = std::chrono::milliseconds(static_cast<int>(kDockerTimeoutSeconds * 1000));
  options.output_cap = kDockerOutputCap;
  const common::ProcessResult result = context_.containers.run({std::string(subcommand), "--", container_id}, options);
  if (result.succeeded()) return ContainmentOutcome::kDone;
  if (result.status == common::ProcessStatus::kExited) {
    return nothing_there(result) ? ContainmentOutcome::kAbsent : ContainmentOutcome::kResisted;
  }
  std::string verb = std::string(subcommand);
  OXLAN_LOG(logger, kDebug, "Docker " + verb + " failed for " + common::text::escape_control(container_id));
  // Not started: no runtime, so no container of it. Timed out or killed: unknown, so held.
  return result.started() ? ContainmentOutcome::kResisted : ContainmentOutcome::kAbsent;
}

bool QuarantineManager::held_elsewhere(const TargetHold& hold, const std::string& container) const {
  return std::any_of(holds_.begin(), holds_.end(), [&](const auto& other) {
    return &other.second != &hold && other.second.container_paused && other.second.container == container;
  });
}

bool QuarantineManager::held_elsewhere(const TargetHold& hold, const proc_control::FrozenProcess& member) const {
  return std::any_of(holds_.begin(), holds_.end(), [&](const auto& other) {
    return &other.second != &hold &&
           std::find(other.second.frozen.begin(), other.second.frozen.end(), member) != other.second.frozen.end();
  });
}

ContainmentOutcome QuarantineManager::_pause_container(const std::string& container_id, int pid, TargetHold& hold) {
  hold.container = container_id;
  // A container another case holds paused is not paused twice: this case shares that pause.
  if (held_elsewhere(hold, container_id)) {
    hold.container_paused = true;
    return ContainmentOutcome::kDone;
  }
  const auto container = docker_road("pause", container_id, pid);
  if (container == ContainmentOutcome::kDone) {
    hold.container_paused = true;
    return ContainmentOutcome::kDone;
  }
  if (pid <= 0 || !PROCESS_INFO_AVAILABLE) return combined(container, std::nullopt);

  const std::string failed = "Process suspend failed for pid " + std::to_string(pid);
  if (sensor::refused_target(pid, context_.proc_root)) {
    OXLAN_LOG(logger, kDebug, failed);
    return combined(container, ContainmentOutcome::kAbsent);
  }
  const auto root = proc_info::read_proc_stat(context_.proc_root, pid);
  if (!root || root->ended()) {
    OXLAN_LOG(logger, kDebug, failed);
    return combined(container, ContainmentOutcome::kAbsent);
  }
  // The start time seen now tells this process from any later one given the same pid.
  hold.root_start = root->start_time;
  const auto frozen = proc_control::freeze_tree(pid, context_.proc_root, hold.root_start);
  if (!frozen || frozen->empty()) {
    OXLAN_LOG(logger, kDebug, failed);
    return combined(container, root_outcome(pid, hold.root_start, context_.proc_root));
  }
  hold.frozen = *frozen;
  return ContainmentOutcome::kDone;
}

ContainmentOutcome QuarantineManager::_unpause_container(const std::string& container_id, int pid, TargetHold& hold) {
  // Only what this manager paused is resumed: a pause by someone else is not ours to undo.
  // What another open case still holds stays as it is: it resumes only when no case holds it.
  std::optional<ContainmentOutcome> container;
  if (hold.container_paused && held_elsewhere(hold, hold.container)) {
    hold.container_paused = false;
  } else if (hold.container_paused) {
    container = docker_road("unpause", container_id, pid);
    if (container == ContainmentOutcome::kDone) hold.container_paused = false;
  }
  std::optional<ContainmentOutcome> process;
  if (!hold.frozen.empty()) {
    std::vector<proc_control::FrozenProcess> ours;
    for (const proc_control::FrozenProcess& member : hold.frozen) {
      if (!held_elsewhere(hold, member)) ours.push_back(member);
    }
    if (!ours.empty() && !proc_control::resume_frozen(ours, context_.proc_root)) {
      OXLAN_LOG(logger, kDebug, "Process resume failed for pid " + std::to_string(pid));
    }
    // Members that ended or whose pid moved on are no failure; one still stopped is.
    const bool stopped = std::any_of(ours.begin(), ours.end(), [&](const proc_control::FrozenProcess& member) {
      return still_stopped(member, context_.proc_root);
    });
    process = stopped ? ContainmentOutcome::kResisted : ContainmentOutcome::kDone;
    if (!stopped) hold.frozen.clear();
  }
  if (!container && !process) return ContainmentOutcome::kDone;  // nothing of ours holds it
  if (container == ContainmentOutcome::kResisted || process == ContainmentOutcome::kResisted) {
    return ContainmentOutcome::kResisted;
  }
  return ContainmentOutcome::kDone;
}

ContainmentOutcome QuarantineManager::_kill_container(const std::string& container_id, int pid, TargetHold& hold) {
  const auto container = docker_road("kill", container_id, pid);
  if (container == ContainmentOutcome::kDone) return ContainmentOutcome::kDone;
  if (pid <= 0 || !PROCESS_INFO_AVAILABLE) return combined(container, std::nullopt);

  const std::string failed = "Process kill failed for pid " + std::to_string(pid);
  // Never seen at the pause: whatever holds that pid now is not the target.
  if (sensor::refused_target(pid, context_.proc_root) || hold.root_start == 0) {
    OXLAN_LOG(logger, kDebug, failed);
    return combined(container, ContainmentOutcome::kAbsent);
  }
  // Freeze again first: members started since the pause (by a sibling that resumed them) are
  // caught, and a stopped process cannot fork while the others die.
  std::vector<proc_control::FrozenProcess> members = hold.frozen;
  if (const auto refrozen = proc_control::freeze_tree(pid, context_.proc_root, hold.root_start); refrozen) {
    for (const proc_control::FrozenProcess& member : *refrozen) {
      if (std::find(members.begin(), members.end(), member) == members.end()) members.push_back(member);
    }
  }
  if (members.empty()) {
    OXLAN_LOG(logger, kDebug, failed);
    return combined(container, root_outcome(pid, hold.root_start, context_.proc_root));
  }
  (void)proc_control::kill_frozen(members, context_.proc_root);
  const bool survived = std::any_of(members.begin(), members.end(), [&](const proc_control::FrozenProcess& member) {
    return still_alive(member, context_.proc_root);
  });
  if (survived) {
    OXLAN_LOG(logger, kDebug, failed);
    return ContainmentOutcome::kResisted;
  }
  hold.frozen.clear();
  return ContainmentOutcome::kDone;
}

sensor::PlatformMonitor* QuarantineManager::monitor() {
  if (!monitor_) {
    monitor_ = sensor::_create_platform_monitor(sensor::running_platform(), context_, process_info_, nullptr);
  }
  return monitor_.get();
}

void QuarantineManager::gather_evidence(ForensicSnapshot& snapshot, int pid) {
  if (pid <= 0 || sensor::refused_target(pid, context_.proc_root)) return;
  sensor::PlatformMonitor* const watcher = monitor();
  if (!watcher) return;
  const sensor::Observation seen = watcher->observe(pid);
  if (!seen.found) return;
  for (const sensor::FileActivity& file : seen.open_files) snapshot.open_files.push_back(file.path);
  for (const sensor::NetworkConnection& connection : seen.connections) {
    snapshot.active_connections.push_back({connection.remote_ip, connection.remote_port, connection.state});
  }
  // Every process below the target was spawned by it: the spawning factor counts them; their
  // commands are kept beside, where no factor reads them.
  for (const sensor::ChildProcess& child : seen.descendants) {
    snapshot.suspicious_syscalls.push_back("clone(pid=" + std::to_string(child.pid) + ")");
    snapshot.recent_syscalls.push_back("execve(" + std::string(common::text::head(child.command, kMaxListedCommand)) +
                                       ")");
  }
  const auto stat = proc_info::read_proc_stat(context_.proc_root, pid);
  const auto uptime = proc_info::read_proc_file(context_.proc_root / "uptime", 4096);
  if (stat && uptime) {
    if (const auto since_boot = proc_info::parse_uptime(*uptime); since_boot) {
      const double started = static_cast<double>(stat->start_time) / proc_info::clock_ticks_per_second();
      snapshot.uptime_seconds = std::max(0.0, *since_boot - started);
    }
  }
}

ForensicSnapshot& QuarantineManager::_collect_process_info(ForensicSnapshot& snapshot, const std::string& container_id,
                                                           int pid, const TargetHold& hold) {
  snapshot.inspection_effective = false;
  int evidence_pid = pid;
  // Whether the listing's first row gave its figures (pid, CPU, memory) in whole; without them
  // the facility is asked about the host process, when there is one.
  bool listed_figures = false;

  const bool container_road =
      !names_bare_process(container_id, pid) && plausible_container_id(container_id) && _docker_available();
  if (container_road) {
    common::ProcessOptions options;
    options.timeout = std::chrono::milliseconds(static_cast<int>(kDockerTimeoutSeconds * 1000));
    options.output_cap = kDockerOutputCap;
    // rss (KiB) rather than pmem, so memory_mb holds megabytes on this road too.
    const common::ProcessResult listing =
        context_.containers.run({"top", "--", container_id, "-eo", "pid,pcpu,rss,comm,args"}, options);
    if (listing.succeeded()) {
      snapshot.inspection_effective = true;
      const std::string text = common::text::decode_utf8_replace(listing.out);
      const std::vector<std::string> lines = common::text::split(common::text::strip(text), "\n");
      if (lines.size() >= 2) {
        const std::vector<std::string> columns = common::text::split(lines[1]);
        try {
          if (!columns.empty()) snapshot.pid = std::stoi(columns[0]);
          if (columns.size() > 1) snapshot.cpu_percent = std::stod(columns[1]);
          if (columns.size() > 2) snapshot.memory_mb = std::stod(columns[2]) / 1024.0;
          snapshot.process_name = columns.size() > 3 ? columns[3] : "";
          snapshot.command_line =
              columns.size() > 4 ? common::text::join(std::vector<std::string>(columns.begin() + 4, columns.end()), " ")
                                 : "";
          listed_figures = columns.size() > 2;
        } catch (const std::exception&) {
          // A column that is no number: the facts read so far stay.
        }
        if (evidence_pid <= 0) evidence_pid = snapshot.pid;
      }
    }
  }

  if (!listed_figures && pid > 0 && PROCESS_INFO_AVAILABLE && process_info_ &&
      !sensor::refused_target(pid, context_.proc_root)) {
    // A pid that has been handed to another process since the pause is not the target.
    const auto now = proc_info::read_proc_stat(context_.proc_root, pid);
    const bool same_process = now && (hold.root_start == 0 || now->start_time == hold.root_start);
    if (same_process) {
      const auto description = process_info_->describe(pid);
      if (description) {
        snapshot.pid = pid;
        snapshot.process_name = description->name;
        snapshot.command_line = common::text::join(description->cmdline, " ");
        const auto cpu = process_info_->cpu_percent(pid, 0.0);
        const auto resident =
            cpu ? process_info_->resident_bytes(pid) : common::Expected<std::uint64_t>(common::Error{});
        if (cpu) snapshot.cpu_percent = *cpu;
        if (resident) {
          snapshot.memory_mb = static_cast<double>(*resident) / 1048576.0;
          snapshot.inspection_effective = true;
        }
      }
    }
  }

  if (snapshot.inspection_effective) gather_evidence(snapshot, evidence_pid);
  return snapshot;
}

}  // namespace oxlan::quarantine
