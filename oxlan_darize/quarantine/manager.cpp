/*
 * Carries a quarantine case from its opening to its archive record. freeze opens the case, pauses
 * the target, inspects it and decides; automatic, manual, time-out and eviction endings all pass
 * through _kill or _release, which act on the target first and then let _archive close the case.
 * The case id ties together entries_, the open cases, and holds_, what was done to each target.
 * Shared pointers let a running method or a caller go on reading a case after it has left the
 * table.
 */
#include "quarantine/manager.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"

namespace oxlan::quarantine {

namespace {

constexpr std::size_t kIdLength = 12;

// Outside text (container names, reasons) as one safe line of a log record.
std::string shown(std::string_view text) {
  return common::text::escape_control(text);
}

// Serves log lines and reason texts only; the decision compares the unrounded score.
std::string two_decimals(double value) {
  return common::format_fixed(value, 2);
}

}  // namespace

// Members are initialised in the order the class declares them, so log_dir is set before context_
// exists and has to read the parameter instead.
QuarantineManager::QuarantineManager(const common::Context& context, QuarantineOptions options)
    : scorer(),
      hold_timeout(options.hold_timeout),
      log_dir(options.log_dir ? *options.log_dir : context.paths.quarantine()),
      logger(common::Logger::get("oxlan.quarantine")),
      context_(context),
      alerts_(options.alerts),
      monitor_(std::move(options.monitor)),
      process_info_(std::move(options.process_info)) {
  // Built over the member context_, which lives as long as this manager, not over the caller's
  // parameter.
  if (!process_info_ && PROCESS_INFO_AVAILABLE) process_info_ = proc_info::make_system_process_info(context_);
}

QuarantineManager::~QuarantineManager() = default;

// Searches the open cases only. A closed id gives null, which is how a second kill or release of
// the same case comes to answer false. The returned pointer shares ownership, so the case survives
// its removal from the table.
std::shared_ptr<QuarantineEntry> QuarantineManager::find(const std::string& quarantine_id) const {
  for (const auto& entry : entries_) {
    if (entry->quarantine_id == quarantine_id) return entry;
  }
  return nullptr;
}

// The id is the start of a SHA-256 over the target's name and the clock reading. On a clash with
// an open case the seed gains ":1", then ":2" and so on until the id is free, because find, holds_
// and the archive file name all rely on it.
std::string QuarantineManager::new_quarantine_id(const std::string& container_id) const {
  const std::string seed = container_id + ":" + common::float_repr(context_.clock.now());
  std::string id = common::sha256_hex(seed).substr(0, kIdLength);
  // The same target frozen twice at one clock reading: derive again rather than replace the
  // open case.
  for (int round = 1; find(id); ++round) {
    id = common::sha256_hex(seed + ":" + std::to_string(round)).substr(0, kIdLength);
  }
  return id;
}

void QuarantineManager::alert(const char* action, const std::string& reason, const std::string& rule,
                              const std::string& container_id) const {
  notifications::Alert raised;
  raised.action = action;
  raised.reason = reason;
  raised.policy_name = "quarantine";
  raised.rule_matched = rule;
  raised.command = container_id;
  // An alert never disturbs the quarantine: its failures are dropped.
  try {
    // The process-wide manager is fetched inside the try as well, so a failure to set it up is
    // dropped like a failure to send.
    notifications::NotificationManager& manager =
        alerts_ != nullptr ? *alerts_ : notifications::get_notification_manager(context_);
    manager.send_alert(raised);
  } catch (...) {
  }
}

std::shared_ptr<QuarantineEntry> QuarantineManager::freeze(const std::string& container_id, const std::string& reason,
                                                           const std::string& trigger_rule, double trigger_confidence,
                                                           int pid) {
  // Room is made before the new case is added: with 50 open, one is closed, leaving 49, and the
  // new case brings the table back to 50.
  if (entries_.size() >= MAX_QUARANTINED) {
    // The oldest case; among equal opening times, the first opened.
    const auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                         [](const auto& a, const auto& b) { return a->created_at < b->created_at; });
    // kAlways closes the case even when its target resists; otherwise the table could grow past
    // its limit.
    _kill((*oldest)->quarantine_id, "quarantine_overflow", Closing::kAlways);
  }

  auto entry = std::make_shared<QuarantineEntry>();
  entry->quarantine_id = new_quarantine_id(container_id);
  entry->container_id = container_id;
  entry->state = QuarantineState::FROZEN;
  entry->created_at = context_.clock.now();
  entry->hold_timeout_seconds = hold_timeout;
  entry->pid = pid;
  const std::string& id = entry->quarantine_id;

  // The record exists before the pause so that the pause can write into it. References to std::map
  // elements stay valid while other elements are added.
  TargetHold& hold = holds_[id];
  // Both kAbsent and kResisted count as not contained. The case is opened all the same, so the
  // target is still inspected, decided on and listed.
  entry->containment_effective = _pause_container(container_id, pid, hold) == ContainmentOutcome::kDone;
  if (!entry->containment_effective) {
    OXLAN_LOG(logger, kError,
              "CONTAINMENT FAILED [" + id + "] container=" + shown(container_id) + " pid=" + std::to_string(pid) +
                  " was NOT paused (no container runtime / no PID / suspend failed) — target is NOT contained");
  }
  entries_.push_back(entry);
  ++counters_.total_quarantined;
  if (!entry->containment_effective) ++counters_.containment_failures;
  OXLAN_LOG(logger, kWarning,
            std::string(entry->containment_effective ? "QUARANTINED" : "QUARANTINE-ATTEMPTED (not contained)") + " [" +
                id + "] container=" + shown(container_id) + " reason=" + shown(reason));
  if (entry->containment_effective) alert("FROZEN", reason, trigger_rule, container_id);

  (void)inspect(id, reason, trigger_rule, trigger_confidence);
  // The case may already be closed when this returns; the pointer handed back then shows its final
  // state.
  _auto_decide(id);
  return entry;
}

// Replaces any earlier snapshot and leaves the case awaiting a decision without making one.
// created_at stays as it was, so a new inspection does not extend the hold time.
common::Expected<ForensicSnapshot> QuarantineManager::inspect(const std::string& quarantine_id,
                                                              const std::string& reason,
                                                              const std::string& trigger_rule,
                                                              double trigger_confidence) {
  const auto entry = find(quarantine_id);
  if (!entry) return common::Error{"No quarantine entry: " + quarantine_id};
  entry->state = QuarantineState::INSPECTING;

  ForensicSnapshot snapshot;
  snapshot.snapshot_id = "snap_" + quarantine_id;
  snapshot.container_id = entry->container_id;
  snapshot.timestamp = context_.clock.now();
  snapshot.trigger_reason = reason;
  snapshot.trigger_rule = trigger_rule;
  snapshot.trigger_confidence = trigger_confidence;
  _collect_process_info(snapshot, entry->container_id, entry->pid, holds_[quarantine_id]);

  auto [score, factors] = scorer.score(snapshot);
  snapshot.risk_score = score;
  snapshot.risk_factors = std::move(factors);
  // The case keeps its own copy; what the caller does to the returned snapshot does not change the
  // case.
  entry->snapshot = snapshot;
  // check_timeouts looks for this state, so a case that is held here becomes subject to the hold
  // limit.
  entry->state = QuarantineState::AWAITING_DECISION;
  OXLAN_LOG(logger, kInfo,
            "INSPECTED [" + quarantine_id + "] risk=" + two_decimals(score) +
                " factors=" + std::to_string(snapshot.risk_factors.size()));
  return snapshot;
}

void QuarantineManager::_auto_decide(const std::string& quarantine_id) {
  const auto entry = find(quarantine_id);
  if (!entry || !entry->snapshot) return;
  const double score = entry->snapshot->risk_score;
  // Counted before the branches, so holds are included and weigh in the false positive rate.
  ++counters_.total_auto_decisions;

  // Must come before the thresholds: a target about which nothing was learned could score low and
  // be released on no evidence.
  if (!entry->snapshot->inspection_effective) {
    entry->decision = QuarantineDecision::HOLD_FOR_REVIEW;
    OXLAN_LOG(
        logger, kWarning,
        "HOLD [" + quarantine_id + "] forensic inspection unavailable — cannot auto-decide, holding for manual review");
    return;
  }
  // Both limits are inclusive: 0.8 kills, 0.2 releases, and 0.5 is held. A hold leaves decided_at
  // and decided_by untouched, since nobody has settled the case yet.
  if (score >= AUTO_KILL_THRESHOLD) {
    // The decision fields are filled in before _kill, because _kill archives the case and anything
    // written later would be missing from the record.
    entry->decision = QuarantineDecision::AUTO_KILL;
    entry->decided_at = context_.clock.now();
    entry->decided_by = "auto";
    _kill(quarantine_id, "auto_kill: risk=" + two_decimals(score));
  } else if (score <= AUTO_RELEASE_THRESHOLD) {
    entry->decision = QuarantineDecision::AUTO_RELEASE;
    entry->decided_at = context_.clock.now();
    entry->decided_by = "auto";
    _release(quarantine_id, "auto_release: risk=" + two_decimals(score));
    ++counters_.false_positives;
  } else {
    entry->decision = QuarantineDecision::HOLD_FOR_REVIEW;
    OXLAN_LOG(logger, kInfo, "HOLD [" + quarantine_id + "] risk=" + two_decimals(score) + " — awaiting manual review");
  }
}

// The decision is recorded before the attempt so that the archive carries it; if the target
// resists, it stays on the open case although the answer is false.
bool QuarantineManager::manual_kill(const std::string& quarantine_id, const std::string& operator_name) {
  const auto entry = find(quarantine_id);
  if (!entry) return false;
  entry->decision = QuarantineDecision::MANUAL_KILL;
  entry->decided_at = context_.clock.now();
  entry->decided_by = operator_name;
  return _kill(quarantine_id, "manual_kill by " + operator_name);
}

bool QuarantineManager::manual_release(const std::string& quarantine_id, const std::string& operator_name) {
  const auto entry = find(quarantine_id);
  if (!entry) return false;
  entry->decision = QuarantineDecision::MANUAL_RELEASE;
  entry->decided_at = context_.clock.now();
  entry->decided_by = operator_name;
  return _release(quarantine_id, "manual_release by " + operator_name);
}

// Three ways lead on from the attempt: a kill that worked closes the case as KILLED, resistance
// under kUnlessResisted keeps it open, and anything else closes it with the state it had before.
bool QuarantineManager::_kill(const std::string& quarantine_id, const std::string& reason, Closing closing) {
  const auto entry = find(quarantine_id);
  if (!entry) return false;
  const ContainmentOutcome outcome = _kill_container(entry->container_id, entry->pid, holds_[quarantine_id]);
  const bool killed = outcome == ContainmentOutcome::kDone;
  if (killed) {
    entry->state = QuarantineState::KILLED;
    // Wipes the note left by an earlier attempt that was resisted.
    entry->failure.clear();
    ++counters_.total_killed;
    OXLAN_LOG(logger, kWarning,
              "KILLED [" + quarantine_id + "] container=" + shown(entry->container_id) + " reason=" + shown(reason));
  } else if (outcome == ContainmentOutcome::kResisted && closing == Closing::kUnlessResisted) {
    // A live target that withstood the kill stays held: closing its case would stop tracking it.
    entry->failure = "kill failed: " + reason;
    OXLAN_LOG(logger, kError,
              "KILL FAILED [" + quarantine_id + "] container=" + shown(entry->container_id) +
                  " resisted the kill — it is STILL RUNNING and stays quarantined. reason=" + shown(reason));
    return false;
  } else {
    OXLAN_LOG(logger, kError,
              "KILL FAILED [" + quarantine_id + "] container=" + shown(entry->container_id) +
                  " could NOT be killed (no container runtime or docker error) — it may STILL BE RUNNING. reason=" +
                  shown(reason));
  }
  // Reached without a kill too, when the target was absent or the closing is kAlways, so a true
  // answer means closed, not necessarily killed.
  _archive(*entry);
  if (killed) {
    // The alert names what triggered the quarantine, not why the kill came now; without a snapshot
    // the kill's own reason stands in.
    const std::string alert_reason = entry->snapshot ? entry->snapshot->trigger_reason : reason;
    const std::string rule = entry->snapshot ? entry->snapshot->trigger_rule : "";
    alert("KILLED", alert_reason, rule, entry->container_id);
  }
  return true;
}

bool QuarantineManager::_release(const std::string& quarantine_id, const std::string& reason) {
  const auto entry = find(quarantine_id);
  if (!entry) return false;
  // Only resistance stops the release. With kAbsent there is nothing left to resume, so the case
  // closes as RELEASED.
  if (_unpause_container(entry->container_id, entry->pid, holds_[quarantine_id]) == ContainmentOutcome::kResisted) {
    // Still stopped after the resume: reporting it released would leave it frozen unseen.
    entry->failure = "resume failed: " + reason;
    OXLAN_LOG(logger, kError,
              "RELEASE FAILED [" + quarantine_id + "] container=" + shown(entry->container_id) +
                  " could NOT be resumed — it stays quarantined. reason=" + shown(reason));
    return false;
  }
  // State and failure are settled before _archive, which takes its copy of the case from them.
  entry->state = QuarantineState::RELEASED;
  entry->failure.clear();
  ++counters_.total_released;
  _archive(*entry);
  OXLAN_LOG(logger, kInfo,
            "RELEASED [" + quarantine_id + "] container=" + shown(entry->container_id) + " reason=" + shown(reason));
  return true;
}

// The case leaves memory before the file is written, so a failed save is logged but never keeps a
// case open or reaches the caller.
void QuarantineManager::_archive(const QuarantineEntry& entry) {
  history_.push_back(entry.to_dict());
  while (history_.size() > kHistoryLimit) history_.pop_front();
  // Keep the entry alive past its removal from the table.
  const std::string id = entry.quarantine_id;
  const common::Json stored = entry.to_dict();
  std::erase_if(entries_, [&](const auto& open) { return open->quarantine_id == id; });
  // Drops the knowledge of what was paused, so the target has to be killed or resumed before this
  // point.
  holds_.erase(id);

  // Snapshots hold command lines: the folder is private and never reached through a link.
  common::Expected<void> saved = common::Expected<void>::success();
  // The id names the file: only a plain name may, never one that leaves the folder.
  if (id.empty() || id.front() == '.' || id.find('/') != std::string::npos) {
    saved = common::Error{"not a usable file name: " + shown(id)};
  }
  // The folder is opened once, checked on its handle and written through it: a link swapped in
  // for ~/.oxlan or the folder after the check cannot take the record elsewhere.
  if (saved) {
    common::Expected<common::HeldFolder> folder =
        log_dir == context_.paths.quarantine()
            ? common::HeldFolder::open_private_below(context_.paths.oxlan_home(), log_dir)
            : common::HeldFolder::open_private(log_dir);
    if (folder) {
      // Mode 0600 lets only the owner read and write the record.
      saved = folder->write_atomic(id + ".json", stored_text(stored), 0600);
    } else {
      saved = folder.take_error();
    }
  }
  if (!saved) OXLAN_LOG(logger, kError, "Failed to save quarantine log: " + saved.error());
}

// The comparison is strict: with a hold of 300 seconds, a case opened at 1000 is not overdue at
// 1300 but is at 1300.5.
std::vector<std::string> QuarantineManager::check_timeouts() {
  const double now = context_.clock.now();
  std::vector<std::string> expired;
  // Ids are gathered first because _kill removes cases from entries_, which would invalidate this
  // loop.
  for (const auto& entry : entries_) {
    const bool overdue =
        entry->state == QuarantineState::AWAITING_DECISION && now - entry->created_at > entry->hold_timeout_seconds;
    // An expired case is still open only when its kill was resisted: try again.
    if (overdue || entry->state == QuarantineState::EXPIRED) expired.push_back(entry->quarantine_id);
  }
  for (const std::string& id : expired) {
    const auto entry = find(id);
    if (!entry) continue;
    entry->decision = QuarantineDecision::TIMEOUT_KILL;
    entry->decided_at = context_.clock.now();
    entry->decided_by = "timeout";
    // Set before the kill: success overwrites it with KILLED, while a resisted kill leaves EXPIRED
    // behind, which brings the case into the next sweep.
    entry->state = QuarantineState::EXPIRED;
    _kill(id, "hold_timeout_exceeded");
  }
  // Includes the ids whose kill was resisted and which are therefore still open.
  return expired;
}

common::Json QuarantineManager::get_stats() const {
  common::Json stats = common::Json::object();
  stats["active_quarantines"] = static_cast<std::int64_t>(entries_.size());
  stats["total_quarantined"] = counters_.total_quarantined;
  stats["total_killed"] = counters_.total_killed;
  stats["total_released"] = counters_.total_released;
  stats["total_auto_decisions"] = counters_.total_auto_decisions;
  stats["false_positives"] = counters_.false_positives;
  // A percentage of automatic decisions. The floor of 1 avoids dividing by zero: no decisions give
  // 0.0, and 1 false positive in 4 decisions gives 25.0.
  stats["false_positive_rate"] = static_cast<double>(counters_.false_positives) /
                                 static_cast<double>(std::max<std::int64_t>(counters_.total_auto_decisions, 1)) * 100.0;
  stats["containment_failures"] = counters_.containment_failures;
  return stats;
}

}  // namespace oxlan::quarantine
