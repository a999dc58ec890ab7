#include "hive_warden/warden.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/crypto.hpp"
#include "common/process.hpp"
#include "common/py_format.hpp"
#include "common/scratch_folder.hpp"
#include "common/text.hpp"
#include "common/withheld_variables.hpp"
#include "hive_warden/encoded_texts.hpp"
#include "hive_warden/task_text.hpp"
#include "hive_warden/task_type.hpp"
#include "proc_control/tree_hold.hpp"

namespace oxlan::hive_warden {

namespace fs = std::filesystem;

namespace {

// The finding of a task stopped from outside.
constexpr std::string_view kInterrupted = "Interrupted";
// The longest time-out handed to the runner (a larger one waits as long).
constexpr double kLongestTimeoutSeconds = 365.0 * 24 * 3600;

std::string random_hex_digits(std::size_t count) {
  std::string digits = common::uuid4();
  std::erase(digits, '-');
  return digits.substr(0, count);
}

// The canonical path an argument names for a child working in `folder`, when it names
// anything there; an error when it exists but cannot be resolved.
common::Expected<std::optional<fs::path>> resolve_argument(const std::string& argument, const fs::path* folder) {
  if (argument.empty() || argument.find('\0') != std::string::npos) return std::optional<fs::path>{};
  fs::path path(argument);
  if (path.is_relative()) {
    if (folder == nullptr) return std::optional<fs::path>{};
    path = *folder / path;
  }
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::optional<fs::path>{};
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return common::Error{"cannot resolve " + argument + ": " + ec.message()};
  return std::optional<fs::path>{std::move(canonical)};
}

// One entry of a layer's statistics; None when the layer left it out (no default stands in
// for a missing entry).
common::Json entry_of(const common::Json& stats, const std::string& key) {
  if (!stats.is_object() || !stats.contains(key)) return nullptr;
  return stats.at(key);
}

}  // namespace

// One call of run_task: the record, the layers that failed, and the task's folder.
struct HiveWarden::TaskRun {
  TaskResult result;
  std::vector<std::string> degraded;
  std::optional<common::ScratchFolder> folder;
  std::string folder_error;
  // Ended by a stop asked from outside (a signal to this program), not by anything it did.
  bool interrupted = false;

  // Names a failed layer (once per task) and leaves its warning in the record.
  void degrade(const std::string& layer, const std::string* warning) {
    if (std::find(degraded.begin(), degraded.end(), layer) != degraded.end()) return;
    degraded.push_back(layer);
    if (warning != nullptr) result.threats_detected.push_back(*warning);
  }
  const fs::path* folder_path() const { return folder ? &folder->path() : nullptr; }
};

HiveWarden::HiveWarden(const common::Context& context, Layers layers, std::string node_id, common::Json config)
    : context_(context),
      layers_(std::move(layers)),
      node_id_(node_id.empty() ? "oxlan_" + random_hex_digits(8) : std::move(node_id)),
      config_(config.is_object() ? std::move(config) : common::Json::object()),
      logger_(common::Logger::get(texts().logger_name)) {
  if (!layers_.policies) layers_.policies = std::make_shared<const PolicyRegistry>();
  if (layers_.gate_probe) gate_probe_ = layers_.gate_probe(context_);
  if (layers_.threat_db) threat_db_ = layers_.threat_db(context_);
  if (layers_.quarantine) quarantine_ = layers_.quarantine(context_);
  if (layers_.hive_wire) gossip_ = layers_.hive_wire(context_, node_id_);
  if (layers_.oddity_watch) oddity_watch_ = layers_.oddity_watch(context_);
  OXLAN_LOG(logger_, kInfo, "Hive Warden initialized: " + log_safe(node_id_));
  log_components();
}

HiveWarden::HiveWarden(const common::Context& context, std::string node_id, common::Json config)
    : HiveWarden(context, built_in_layers(), std::move(node_id), std::move(config)) {}

HiveWarden::~HiveWarden() = default;

void HiveWarden::log_components() const {
  const WardenTexts& t = texts();
  const std::pair<const std::string*, bool> rows[] = {
      {&t.label_rule_forge, layers_.templates != nullptr},
      {&t.label_gate_probe, has_gate_probe()},
      {&t.label_threat_db, has_threat_db()},
      {&t.label_quarantine, has_quarantine()},
      {&t.label_hive_wire, has_gossip()},
      {nullptr, layers_.sensor},
      {&t.label_oddity_watch, has_oddity_watch()},
  };
  for (const auto& [label, present] : rows) {
    const std::string name = label != nullptr ? *label : std::string("Sensor");
    OXLAN_LOG(logger_, kInfo, std::string("  ") + (present ? "\u2705" : "\u274C") + " " + name);
  }
}

TaskResult HiveWarden::run_task(const std::vector<std::string>& command, const std::optional<std::string>& task_type,
                                double timeout, const std::optional<std::vector<std::string>>& /*allowed_domains*/) {
  TaskRun run;
  run.result.task_id = "task_" + random_hex_digits(8);
  run.result.command = command;
  run.result.start_time = context_.clock.now();
  ++total_tasks_;
  run.result.task_type = task_type && !task_type->empty() ? *task_type : detect_task_type(command);
  const std::string& id = run.result.task_id;
  OXLAN_LOG(logger_, kInfo, "[" + id + "] Task type: " + log_safe(run.result.task_type));
  run.result.status = TaskStatus::SCANNING;

  // The folder comes first: relative arguments are screened as the child will see them there.
  common::Expected<common::ScratchFolder> folder = common::make_private_folder(context_.environment, "oxlan-task-");
  if (folder) {
    run.folder.emplace(std::move(*folder));
  } else {
    run.folder_error = folder.error();
  }

  if (!screen_inputs(run) || !match_signatures(run)) return finish_blocked(run);
  look_up_policy(run);

  run.result.status = TaskStatus::RUNNING;
  run.result.cell_id = "cell_" + random_hex_digits(6);
  run_child(run, timeout);
  run.result.end_time = context_.clock.now();
  run.result.duration_seconds = run.result.end_time - run.result.start_time;

  if (run.result.status == TaskStatus::KILLED && !run.interrupted && gossip_) {
    common::Expected<void> sent(common::Error{"no answer"});
    try {
      sent = broadcast_threat(run.result);
    } catch (const std::exception& error) {
      sent = common::Error{error.what()};
    }
    if (!sent) {
      OXLAN_LOG(logger_, kError, "[" + id + "] Colony Network error: " + log_safe(sent.error()));
      run.degrade(texts().degraded_colony, nullptr);
    }
  }
  if (run.folder) {
    const std::string path = run.folder->path().string();
    if (common::Expected<void> removed = run.folder->remove(); !removed) {
      OXLAN_LOG(logger_, kWarning,
                "[" + id + "] " + log_safe("cannot remove the task's folder " + path + ": " + removed.error()));
    }
  }
  if (!run.degraded.empty()) {
    OXLAN_LOG(logger_, kWarning, "[" + id + "] Degraded layers: " + common::text::join(run.degraded, ", "));
  }
  archive_task(run.result);
  return std::move(run.result);
}

bool HiveWarden::screen_inputs(TaskRun& run) {
  if (!gate_probe_) return true;
  const WardenTexts& t = texts();
  const auto failed = [&](const std::string& why) {
    OXLAN_LOG(logger_, kError, "[" + run.result.task_id + "] Gate-Probe error: " + log_safe(why));
    run.degrade(t.degraded_gate_probe, &t.warning_gate_probe);
  };
  // A failure on one argument costs the screening of that argument only.
  for (const std::string& argument : run.result.command) {
    try {
      const common::Expected<std::optional<fs::path>> path = resolve_argument(argument, run.folder_path());
      if (!path) {
        failed(path.error());
        continue;
      }
      if (*path) {
        const common::Expected<ScreenVerdict> verdict = gate_probe_->scan_file(**path);
        if (!verdict) {
          failed(verdict.error());
          continue;
        }
        if (!verdict->safe) {
          run.result.threats_detected.push_back("Pre-scan blocked: " + list_literal(verdict->threats));
          return false;
        }
        continue;
      }
      if (looks_like_url(argument)) {
        const ScreenVerdict verdict = gate_probe_->scan_url(argument);
        if (!verdict.safe) run.result.threats_detected.push_back("URL flagged: " + list_literal(verdict.threats));
      }
    } catch (const std::exception& error) {
      failed(error.what());
    }
  }
  return true;
}

bool HiveWarden::match_signatures(TaskRun& run) {
  if (!threat_db_) return true;
  const WardenTexts& t = texts();
  const auto failed = [&](const std::string& why) {
    OXLAN_LOG(logger_, kError, "[" + run.result.task_id + "] Threat pattern matching error: " + log_safe(why));
    run.degrade(t.degraded_threat_db, &t.warning_threat_db);
  };
  for (const std::string& argument : run.result.command) {
    try {
      const common::Expected<std::optional<fs::path>> path = resolve_argument(argument, run.folder_path());
      if (!path) {
        failed(path.error());
        continue;
      }
      if (!*path) continue;
      const common::Expected<std::optional<SignatureHit>> hit = threat_db_->check_file(**path);
      if (!hit) {
        failed(hit.error());
        continue;
      }
      if (*hit) {
        run.result.threats_detected.push_back("Known threat: " + (*hit)->threat_label + " (match " +
                                              common::format_fixed((*hit)->score, 3) + ")");
        return false;
      }
    } catch (const std::exception& error) {
      failed(error.what());
    }
  }
  return true;
}

void HiveWarden::look_up_policy(TaskRun& run) {
  try {
    const std::shared_ptr<rule_forge::Policy> policy = layers_.policies->find(run.result.task_type);
    if (!policy) return;
    run.result.policy_used = policy->name;
    OXLAN_LOG(logger_, kInfo, "[" + run.result.task_id + "] Policy: " + log_safe(policy->name));
  } catch (const std::exception& error) {
    OXLAN_LOG(logger_, kError, "[" + run.result.task_id + "] Rule Forge error: " + log_safe(error.what()));
    run.degrade(texts().degraded_rule_forge, &texts().warning_rule_forge);
  }
}

void HiveWarden::run_child(TaskRun& run, double timeout) {
  TaskResult& result = run.result;
  const auto fail = [&](std::string why) {
    result.status = TaskStatus::ERROR;
    result.error = std::move(why);
  };
  if (!run.folder) return fail(run.folder_error);
  if (!std::isfinite(timeout) || timeout < 0) {
    return fail("time-out must be a finite number of seconds, not " + common::float_repr(timeout));
  }

  // Stopped from outside: KILLED, and no threat.
  const auto interrupted = [&] {
    run.interrupted = true;
    result.status = TaskStatus::KILLED;
    result.threats_detected.push_back(std::string(kInterrupted));
    ++total_killed_;
  };
  if (stop_.stop_requested()) return interrupted();

  common::ProcessOptions options;
  options.stop = stop_;
  const double seconds = std::min(timeout, kLongestTimeoutSeconds);
  options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
  // Both pipes are drained while the child runs; only what the record can keep stays in memory.
  options.output_cap = bytes_for_chars(kOutputChars);
  // What the task started may still write after its first process ends: the task lasts until
  // its output closes (or its time-out), and only then is what is left stopped.
  options.read_until_output_closes = true;
  options.working_dir = run.folder->path();
  common::withhold_secrets(options);
  // No terminal of ours to read or write, and no way into our process group.
  options.new_session = true;
  // Nor does its first process outlive this program, however it ends (SIGKILL too); the calling
  // thread, which started it, waits here until it has ended.
  options.parent_death_signal = SIGKILL;
  // Where the machine lets this program make a cgroup (root, or a delegated cgroup v2), the task
  // starts in one of its own, with everything it starts: its end kills all of it at once, and so
  // does the cgroup's keeper should this program end first.
  const std::unique_ptr<proc_control::TreeHold> cgroup = proc_control::make_cgroup_hold(context_.proc_root);
  if (cgroup) proc_control::start_inside(*cgroup, options);

  const common::ProcessResult outcome = context_.launcher.run(result.command, options);
  const bool stopped = outcome.status == common::ProcessStatus::kTimedOut && stop_.stop_requested();
  // What the task started that could not be stopped runs on unwatched: the task ends KILLED,
  // saying so, whatever its own end was.
  if (outcome.leftovers_running > 0 && outcome.started()) {
    result.output = kept_output(outcome.out, kOutputChars);
    result.error = kept_output(outcome.err, kErrorChars);
    result.status = TaskStatus::KILLED;
    if (stopped) {
      run.interrupted = true;
      result.threats_detected.push_back(std::string(kInterrupted));
    } else if (outcome.status == common::ProcessStatus::kTimedOut) {
      result.threats_detected.push_back("Timeout exceeded: " + common::float_repr(timeout) + "s");
    }
    result.threats_detected.push_back("Stop failed: " + std::to_string(outcome.leftovers_running) +
                                      " process(es) of the task may still be running");
    ++total_killed_;
    return;
  }
  switch (outcome.status) {
    case common::ProcessStatus::kExited:
    case common::ProcessStatus::kSignaled:
      result.output = kept_output(outcome.out, kOutputChars);
      result.error = kept_output(outcome.err, kErrorChars);
      result.status = TaskStatus::COMPLETED;
      ++total_safe_;
      return;
    case common::ProcessStatus::kTimedOut:
      if (stopped) {
        result.output = kept_output(outcome.out, kOutputChars);
        result.error = kept_output(outcome.err, kErrorChars);
        return interrupted();
      }
      result.status = TaskStatus::KILLED;
      result.threats_detected.push_back("Timeout exceeded: " + common::float_repr(timeout) + "s");
      ++total_killed_;
      return;
    case common::ProcessStatus::kNotFound:
      return fail(outcome.error.empty() ? "program not found: " + (result.command.empty() ? "" : result.command[0])
                                        : outcome.error);
    case common::ProcessStatus::kStartFailed:
      return fail(outcome.error.empty() ? "the program could not be started" : outcome.error);
  }
  fail("unknown process outcome");
}

TaskResult HiveWarden::finish_blocked(TaskRun& run) {
  run.result.status = TaskStatus::BLOCKED;
  run.result.end_time = context_.clock.now();
  run.result.duration_seconds = run.result.end_time - run.result.start_time;
  ++total_blocked_;
  if (run.folder) (void)run.folder->remove();
  archive_task(run.result);
  return std::move(run.result);
}

common::Expected<void> HiveWarden::broadcast_threat(const TaskResult& result) {
  if (!gossip_) return {};
  const WardenTexts& t = texts();
  ThreatFields fields;
  fields.threat_hash = common::sha256_hex(common::text::join(result.command, " "));
  fields.threat_label = "Killed task: " + result.task_type;
  fields.threat_type = t.runtime_kill;
  fields.severity = kThreatSeverity;
  fields.feature_vector.assign(kFeatureCount, 0.0);
  const std::size_t findings = std::min(result.threats_detected.size(), kReasonFindings);
  fields.kill_reason = list_literal(std::span<const std::string>(result.threats_detected.data(), findings));
  const common::Expected<MadeThreat> made = gossip_->create_threat_broadcast(fields);
  if (!made) return made.take_error();
  OXLAN_LOG(logger_, kInfo, "Threat broadcast: " + log_safe(made->threat_label));
  return {};
}

void HiveWarden::archive_task(const TaskResult& result) {
  task_history_.push_back(result.to_dict());
  while (task_history_.size() > kHistoryLimit) task_history_.pop_front();
  tasks_.insert_or_assign(result.task_id, result);
}

std::vector<common::Json> HiveWarden::get_policies() const {
  return layers_.policies->summaries();
}

common::Json HiveWarden::get_stats() const {
  const WardenTexts& t = texts();
  common::Json stats = common::Json::object();
  stats["node_id"] = node_id_;
  stats[t.key_total_tasks] = total_tasks_;
  stats[t.key_total_safe] = total_safe_;
  stats[t.key_total_blocked] = total_blocked_;
  stats[t.key_total_killed] = total_killed_;
  stats[t.key_active_policies] = layers_.policies->size();
  stats[t.key_threat_signatures] =
      threat_db_ ? entry_of(threat_db_->get_stats(), t.key_total_signatures) : common::Json(0);
  stats[t.key_quarantine_active] =
      quarantine_ ? entry_of(quarantine_->get_stats(), t.key_active_quarantines) : common::Json(0);
  common::Json components = common::Json::object();
  components[t.key_rule_forge] = layers_.templates != nullptr;
  components[t.key_gate_probe] = has_gate_probe();
  components[t.key_threat_db] = has_threat_db();
  components[t.key_quarantine] = has_quarantine();
  components[t.key_hive_wire] = has_gossip();
  components["sensor"] = layers_.sensor;
  components[t.key_oddity_watch] = has_oddity_watch();
  stats[t.key_components] = std::move(components);
  if (oddity_watch_) {
    stats[t.key_anomaly_detection] = oddity_watch_->get_stats();
  } else {
    stats[t.key_anomaly_detection] = common::Json{{"active", false}};
  }
  return stats;
}

}  // namespace oxlan::hive_warden
