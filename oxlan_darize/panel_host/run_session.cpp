#include "panel_host/run_session.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/text.hpp"
#include "gate_probe/scanner.hpp"
#include "notifications/manager.hpp"
#include "panel_host/host_screen.hpp"
#include "panel_host/saved_policies.hpp"
#include "proc_control/held_run.hpp"
#include "proc_control/process_tree.hpp"
#include "proc_control/tree_hold.hpp"

namespace oxlan::panel_host {

using common::Json;

namespace {

constexpr std::size_t kOutputTrimAbove = 1000;
constexpr std::size_t kOutputKeptAfterTrim = 500;
constexpr std::size_t kSnapshotLines = 100;
// The most lines recorded in one hold of the run lock.
constexpr std::size_t kBatchLines = 128;
// Buffers of dropped output lines kept for reuse, and the largest one kept.
constexpr std::size_t kSpareLines = 1024;
constexpr std::size_t kSpareLineCapacity = 4096;
// How long the reader pumps the child before it lets a waiting request signal it.
constexpr std::chrono::milliseconds kPumpSlice{20};
// Rounds of looking for trees that left the child's while a freeze or kill goes on.
constexpr int kFreezeRootRounds = 8;

// Acts once on each root that `roots` lists and `seen` does not hold yet, round after round
// until a round finds none new. What is acted on stops (frozen or killed) and cannot fork, so a
// few rounds find them all: a new root comes only from a tree still running meanwhile.
template <typename Roots, typename Act>
void each_new_root(std::vector<pid_t> seen, const Roots& roots, const Act& act) {
  for (int round = 0; round < kFreezeRootRounds; ++round) {
    bool fresh = false;
    for (const pid_t root : roots()) {
      if (std::find(seen.begin(), seen.end(), root) != seen.end()) continue;
      seen.push_back(root);
      fresh = true;
      act(root);
    }
    if (!fresh) break;
  }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

bool pidfd_signal(int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
#else
  (void)pidfd;
  (void)signal;
  return false;
#endif
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::optional<std::vector<std::string>> split_command_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  while (i < command.size()) {
    const char c = command[i];
    if (is_space(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '\'') {
      const std::size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      for (;;) {
        if (i >= command.size()) return std::nullopt;
        const char inner = command[i];
        if (inner == '"') {
          ++i;
          break;
        }
        if (inner == '\\' && i + 1 < command.size() && (command[i + 1] == '"' || command[i + 1] == '\\')) {
          word += command[i + 1];
          i += 2;
          continue;
        }
        word += inner;
        ++i;
      }
    } else if (c == '\\') {
      if (i + 1 >= command.size()) return std::nullopt;
      word += command[i + 1];
      in_word = true;
      i += 2;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The process lock, with a request thread's turn ahead of the reader's next pump.
class RunSession::ProcessHold {
 public:
  explicit ProcessHold(RunSession& run) : run_(run) {
    run_.process_waiters_.fetch_add(1);
    hold_ = std::unique_lock(run_.process_lock_);
    run_.process_waiters_.fetch_sub(1);
  }
  ~ProcessHold() {
    hold_.unlock();
    run_.process_turn_.notify_all();
  }
  ProcessHold(const ProcessHold&) = delete;
  ProcessHold& operator=(const ProcessHold&) = delete;

 private:
  RunSession& run_;
  std::unique_lock<std::mutex> hold_;
};

RunSession::RunPolicy RunSession::load_run_policy(const common::UserPaths& paths, std::optional<std::string> name) {
  RunPolicy policy;
  if (!name || name->empty()) return policy;
  common::Expected<std::optional<PolicyHosts>> loaded = load_policy_hosts(paths, *name);
  if (!loaded) {
    policy.refusal = "Cannot read the policy " + *name + ": " + loaded.error();
  } else if (!*loaded) {
    policy.refusal = "Policy not found: " + *name;
  } else {
    policy.hosts = std::move(**loaded);
  }
  policy.name = std::move(name);
  return policy;
}

RunSession::RunSession(PanelServices services, std::string command, std::optional<std::string> policy_name,
                       std::string mode)
    : RunSession(services, std::move(command), load_run_policy(services.context.paths, std::move(policy_name)),
                 std::move(mode)) {}

RunSession::RunSession(PanelServices services, std::string command, std::string policy_name, PolicyHosts policy_hosts,
                       std::string mode)
    : RunSession(services, std::move(command), RunPolicy{std::move(policy_name), std::move(policy_hosts), std::nullopt},
                 std::move(mode)) {}

RunSession::RunSession(PanelServices services, std::string command, RunPolicy policy, std::string mode)
    : services_(services),
      command_(std::move(command)),
      policy_name_(std::move(policy.name)),
      mode_(std::move(mode)),
      start_time_(services.context.clock.now()),
      policy_hosts_(std::move(policy.hosts)),
      policy_refusal_(std::move(policy.refusal)) {
  judge_ = HostJudge(policy_hosts_.allowed_always, policy_hosts_.rules);
}

RunSession::~RunSession() {
  if (process_) {
    {
      ProcessHold hold(*this);
      if (!child_ended()) kill_run();
    }
    // The reader sees the end, stops every process the run left behind, reaps them all and ends.
    if (reader_.joinable()) reader_.join();
    process_.reset();
  }
  // Nothing of the run is left in it now; its keeper goes with it.
  cgroup_.reset();
  if (pidfd_ >= 0) ::close(pidfd_);
}

void RunSession::start() {
  // A run of a policy it cannot have would screen nothing while saying the policy is active.
  if (policy_refusal_) {
    const std::lock_guard hold(lock_);
    status_ = "error";
    append_line("[OXLAN] " + *policy_refusal_, false);
    ended_ = true;
    return;
  }
  std::vector<std::string> words;
  if (auto split = split_command_words(command_)) {
    words = std::move(*split);
  } else {
    words = common::text::split(command_);
  }
  if (words.empty()) {
    const std::lock_guard hold(lock_);
    status_ = "error";
    append_line("[OXLAN] Empty command", false);
    ended_ = true;
    return;
  }

  gate_probe::ScanResult screening;
  try {
    const std::lock_guard hold(*services_.scanner_lock);
    screening = services_.scanner.scan_command(words);
  } catch (const std::exception& failure) {
    // A screening that could not be made is no clean verdict: nothing is started.
    const std::lock_guard hold(lock_);
    status_ = "error";
    append_line(std::string("[OXLAN] Command screening failed: ") + failure.what(), false);
    ended_ = true;
    return;
  }
  if (gate_probe::value(screening.threat_level) >= gate_probe::value(gate_probe::ThreatLevel::kMalicious)) {
    const std::lock_guard hold(lock_);
    status_ = "blocked";
    auto text = std::make_shared<ViolationText>();
    text->time = services_.context.clock.now() - start_time_;
    text->type = "pre_scan";
    text->description = "Command blocked: " + common::text::join(screening.threats, "; ");
    text->severity = "high";
    add_violation(Violation{std::move(text), true, "blocked"});
    append_line("[OXLAN] Command blocked by Threat Scanner", false);
    for (const std::string& threat : screening.threats) append_line("[OXLAN] Threat: " + threat, false);
    ended_ = true;
    return;
  }

  // Where the machine lets this program make a cgroup, the run starts in one of its own: a
  // process that leaves the child's tree, group or session stays in it. Elsewhere the child at
  // least dies with the thread that starts it (a request worker, which lives as long as the
  // service).
  cgroup_ = proc_control::make_cgroup_hold(services_.context.proc_root);
  common::ProcessOptions options = proc_control::held_run_options(cgroup_.get());
  options.merge_stderr = true;
  options.new_session = true;  // its own session and group, out of reach of our terminal's signals
  options.on_output = [this](std::string_view chunk) {
    take_output(chunk);
    record_batch();
  };

  auto launched = services_.context.launcher.start(words, options);
  if (!launched) {
    cgroup_.reset();
    const std::lock_guard hold(lock_);
    status_ = "error";
    append_line("[OXLAN] Error starting process: " + launched.error(), false);
    ended_ = true;
    return;
  }
  process_.emplace(std::move(*launched));
  pid_ = process_->pid();
  // Nothing reaps the child before the reader runs, so this names our child and no other.
  pidfd_ = open_pidfd(pid_);
  {
    const std::lock_guard hold(lock_);
    status_ = "running";
    append_line("[OXLAN] Process started (PID " + std::to_string(pid_) + ")", false);
    if (policy_name_) append_line("[OXLAN] Policy active: " + *policy_name_, false);
    append_line("[OXLAN] Monitoring with Threat Scanner + Policy Protection", false);
  }
  try {
    reader_ = std::jthread([this] { read_output(); });
  } catch (const std::system_error& failure) {
    {
      ProcessHold hold(*this);
      if (!child_ended()) kill_run();
    }
    process_.reset();
    cgroup_.reset();
    const std::lock_guard hold(lock_);
    status_ = "error";
    append_line(std::string("[OXLAN] Error starting process: ") + failure.what(), false);
    ended_ = true;
  }
}

void RunSession::read_output() {
  int exit_code = -1;
  for (;;) {
    std::optional<int> code;
    {
      std::unique_lock hold(process_lock_);
      process_turn_.wait(hold, [this] { return process_waiters_.load() == 0; });
      code = process_->wait_for(kPumpSlice);
      // The last words the child left in the pipe, and anything its leftovers wrote before they
      // were stopped.
      if (code) {
        exit_code = process_->finish().exit_code;
        // Nothing of the run is left in its cgroup now: it goes at the run's end, with the cgroups
        // its agent made below it, rather than with the record the page still shows.
        cgroup_.reset();
      }
    }
    if (code) break;
  }
  splitter_.finish([this](std::string_view line) { take_line(line); });
  if (judge_.judges()) {
    hosts_.finish([this](std::string_view host) { take_host(host); });
    tab_removed_hosts_.finish([this](std::string_view host) { take_tab_removed_host(host); });
  }
  // A host the end of the output completes follows the last line.
  for (auto& text : line_violations_) batch_violations_.push_back(PendingViolation{batch_lines_, std::move(text)});
  line_violations_.clear();
  record_batch();

  const std::lock_guard hold(lock_);
  if (status_ == "running" || status_ == "frozen") status_ = "completed";
  exit_code_ = exit_code;
  append_line("[OXLAN] Process exited (code " + std::to_string(exit_code) + ")", false);
  ended_ = true;
  changed_.notify_all();
}

void RunSession::take_output(std::string_view chunk) {
  // Line by line, the line before its hosts: a host's violation then follows the line that names
  // it, also when the line was handed over cut long before the host's end was read.
  // The next LF and the next CR, each looked for again only once passed.
  const auto next_of = [&](char c, std::size_t from) {
    const void* found = std::memchr(chunk.data() + from, c, chunk.size() - from);
    return found == nullptr ? chunk.size() : static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
  };
  std::size_t next_lf = next_of('\n', 0);
  std::size_t next_cr = next_of('\r', 0);
  for (std::size_t at = 0; at < chunk.size();) {
    const std::size_t end = std::min(next_lf, next_cr);
    const std::string_view part = chunk.substr(at, end == chunk.size() ? end - at : end + 1 - at);
    // The LF of a CR LF belongs to the line the CR ended: a host it completes (read without
    // carriage returns) follows that line.
    if (line_ended_ && !(ended_by_cr_ && part == "\n")) line_handed_ = false;
    line_ended_ = false;
    splitter_.feed(part, [this](std::string_view line) { take_line(line); });
    // The policy never changes during the run: hosts are judged by it, and the records of those
    // it refuses are made, before the lock.
    if (judge_.judges()) {
      hosts_.feed(part, [this](std::string_view host) { take_host(host); });
      tab_removed_hosts_.feed(part, [this](std::string_view host) { take_tab_removed_host(host); });
    }
    at += part.size();
    if (end == chunk.size()) break;
    line_ended_ = true;
    ended_by_cr_ = chunk[end] == '\r';
    if (next_lf < at) next_lf = next_of('\n', at);
    if (next_cr < at) next_cr = next_of('\r', at);
  }
}

void RunSession::take_line(std::string_view raw) {
  // A chunk of many short lines is recorded in parts, so no hold of the run lock grows long.
  if (batch_lines_ == kBatchLines) record_batch();
  if (batch_.size() == batch_lines_) batch_.emplace_back();
  std::string& line = batch_[batch_lines_++];
  if (common::text::is_valid_utf8(raw)) {
    line.assign(raw);
  } else {
    line = common::text::decode_utf8_replace(raw);
  }
  for (auto& text : line_violations_) batch_violations_.push_back(PendingViolation{batch_lines_, std::move(text)});
  line_violations_.clear();
  line_handed_ = true;
}

void RunSession::take_host(std::string_view raw) {
  if (const std::optional<std::string_view> host = judge_.flagged(raw)) record_host(*host);
}

void RunSession::take_tab_removed_host(std::string_view raw) {
  if (const std::optional<std::string_view> host = judge_.flags_tab_removed(raw, tab_removed_hosts_.tab_in_host())) {
    record_host(*host);
  }
}

void RunSession::record_host(std::string_view raw) {
  auto text = std::make_shared<ViolationText>();
  // Named as a client reaches it ("http://2852039166/" reaches 169.254.169.254); a host no
  // client reads as one, as written.
  if (std::optional<ReachedHost> reached = reached_host(raw)) {
    text->host = std::move(reached->text);
  } else {
    text->host = common::text::is_valid_utf8(raw) ? std::string(raw) : common::text::decode_utf8_replace(raw);
  }
  text->time = services_.context.clock.now() - start_time_;
  text->type = "policy";
  text->description = "Unauthorized network access: " + text->host;
  text->severity = "medium";
  if (line_handed_) {
    batch_violations_.push_back(PendingViolation{batch_lines_, std::move(text)});
  } else {
    line_violations_.push_back(std::move(text));
  }
}

void RunSession::record_batch() {
  if (batch_lines_ == 0 && batch_violations_.empty()) return;
  {
    // One hold per chunk read: the lines move in (their buffers come back for the next chunk).
    const std::lock_guard hold(lock_);
    std::size_t next = 0;
    const auto violations_after = [&](std::size_t lines) {
      for (; next < batch_violations_.size() && batch_violations_[next].after == lines; ++next) {
        auto& found = batch_violations_[next];
        if (allowed_once_.contains(found.text->host) || allowed_always_.contains(found.text->host)) continue;
        std::string shown = "[OXLAN] VIOLATION: Unauthorized access to " + found.text->host;
        add_violation(Violation{std::move(found.text), false, {}});
        // Trimmed too: a line of endless length can bring endless violations before its end.
        append_line(std::move(shown), true);
      }
    };
    violations_after(0);
    for (std::size_t i = 0; i < batch_lines_; ++i) {
      append_line(std::move(batch_[i]), true);
      batch_[i] = take_spare();
      violations_after(i + 1);
    }
    changed_.notify_all();
  }
  batch_lines_ = 0;
  batch_violations_.clear();
}

std::string RunSession::take_spare() {
  if (spare_lines_.empty()) return {};
  std::string spare = std::move(spare_lines_.back());
  spare_lines_.pop_back();
  return spare;
}

void RunSession::append_line(std::string line, bool trim) {
  output_.push_back(std::move(line));
  ++output_total_;
  if (trim && output_.size() > kOutputTrimAbove) {
    const std::size_t dropped = output_.size() - kOutputKeptAfterTrim;
    // Short lines' buffers are kept for the reader's next lines instead of going back to the heap.
    for (std::size_t i = 0; i < dropped && spare_lines_.size() < kSpareLines; ++i) {
      if (output_[i].capacity() <= kSpareLineCapacity) spare_lines_.push_back(std::move(output_[i]));
    }
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(dropped));
  }
}

void RunSession::add_violation(Violation violation) {
  ++total_violations_;
  if (!violation.resolved) ++unresolved_violations_;
  newest_violation_ = violation.text;
  const std::string& host = violation.text->host;
  if (!host.empty()) {
    // A host let through is never denied again, so its record is still open.
    if (const auto found = recorded_hosts_.find(host); found != recorded_hosts_.end()) {
      ++violations_[found->second].repeats;
      return;
    }
  }
  if (violations_.size() >= kKeptViolations) {
    ++unlisted_violations_;
    return;
  }
  if (!host.empty()) recorded_hosts_.emplace(host, violations_.size());
  violations_.push_back(std::move(violation));
}

bool RunSession::child_ended() const {
  if (pidfd_ >= 0) {
    pollfd watch{pidfd_, POLLIN, 0};
    return ::poll(&watch, 1, 0) != 0;
  }
  // Without a pidfd: the reader cannot reap while we hold the process lock, so a child that
  // waitid still sees unended is still ours.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid != 0;
}

void RunSession::signal_child(int signal) {
  process_->signal_group(signal);
  // The child itself too, in case it left its group.
  if (pidfd_ < 0 || !pidfd_signal(pidfd_, signal)) ::kill(pid_, signal);
}

bool RunSession::freeze_run() {
  const std::filesystem::path& proc_root = services_.context.proc_root;
  std::vector<proc_control::FrozenProcess> frozen;
  const auto keep = [&frozen](const std::vector<proc_control::FrozenProcess>& more) {
    for (const proc_control::FrozenProcess& member : more) {
      if (std::find(frozen.begin(), frozen.end(), member) == frozen.end()) frozen.push_back(member);
    }
  };
  const common::Expected<std::vector<proc_control::FrozenProcess>> child = proc_control::freeze_tree(pid_, proc_root);
  if (!child) {
    // No process table to read: the child's group, as much as can be reached without one.
    signal_child(SIGSTOP);
    frozen_.clear();
    return true;
  }
  if (child->empty()) return false;
  keep(*child);
  // The trees that left the child's tree.
  each_new_root(
      {pid_}, [this] { return process_->process_roots(); },
      [&](pid_t root) {
        if (const auto held = proc_control::freeze_tree(root, proc_root)) keep(*held);
      });
  frozen_ = std::move(frozen);
  return true;
}

bool RunSession::resume_run() {
  if (frozen_.empty()) {
    signal_child(SIGCONT);
    return true;
  }
  // The child first: its answer is the resume's; the others follow in the order they stopped.
  const bool resumed = proc_control::resume_frozen({frozen_.front()}, services_.context.proc_root);
  if (resumed) {
    (void)proc_control::resume_frozen({frozen_.begin() + 1, frozen_.end()}, services_.context.proc_root);
    frozen_.clear();
  }
  return resumed;
}

void RunSession::kill_run() {
  const std::filesystem::path& proc_root = services_.context.proc_root;
  // Everything the run started is in its cgroup, wherever it went in the process tree: all of it
  // at once, no fork outrunning it.
  if (cgroup_) cgroup_->kill_held();
  // What the freeze stopped dies without running again; then every process of the run, each
  // killed as it is found, pass after pass until none is left (where the processes cannot be
  // read, every tree of the run as a scan of them all finds it), and the child's group.
  if (!frozen_.empty()) (void)proc_control::kill_frozen(frozen_, proc_root);
  frozen_.clear();
  if (!process_->stop_everything()) {
    each_new_root(
        {}, [this] { return process_->process_roots(); },
        [&](pid_t root) { (void)proc_control::kill_tree(root, proc_root); });
  }
  signal_child(SIGKILL);
}

void RunSession::raise_alert(std::string_view action, std::string_view fixed_reason) const {
  try {
    std::string reason(fixed_reason);
    {
      const std::lock_guard hold(lock_);
      if (newest_violation_) reason = newest_violation_->description;
    }
    notifications::Alert alert;
    alert.action = std::string(action);
    alert.reason = std::move(reason);
    alert.policy_name = policy_name_.value_or("");
    alert.command = command_;
    alert.mode = mode_;
    services_.alerts.send_alert(alert);
  } catch (...) {
    // An alert that cannot be raised never changes what the operator's action did.
  }
}

bool RunSession::freeze() {
  if (!process_) return false;
  {
    ProcessHold hold(*this);
    if (status() != "running" || child_ended()) return false;
    if (!freeze_run()) return false;
    const std::lock_guard lock(lock_);
    status_ = "frozen";
    append_line("[OXLAN] Process FROZEN by operator", false);
  }
  raise_alert("FROZEN", "Process frozen by operator");
  return true;
}

bool RunSession::resume() {
  if (!process_) return false;
  ProcessHold hold(*this);
  if (status() != "frozen" || child_ended()) return false;
  if (!resume_run()) return false;
  const std::lock_guard lock(lock_);
  status_ = "running";
  append_line("[OXLAN] Process RESUMED by operator", false);
  return true;
}

bool RunSession::kill() {
  if (!process_) return false;
  {
    ProcessHold hold(*this);
    const std::string now = status();
    if ((now != "running" && now != "frozen") || child_ended()) return false;
    kill_run();
    const std::lock_guard lock(lock_);
    status_ = "killed";
    append_line("[OXLAN] Process KILLED by operator", false);
  }
  raise_alert("KILLED", "Process killed by operator");
  return true;
}

std::optional<bool> RunSession::allow_once(std::optional<std::uint64_t> index) {
  return allow(AllowKind::kOnce, index);
}

std::optional<bool> RunSession::allow_always(std::optional<std::uint64_t> index) {
  return allow(AllowKind::kAlways, index);
}

std::optional<bool> RunSession::allow(AllowKind kind, std::optional<std::uint64_t> index) {
  std::string host;
  {
    const std::lock_guard hold(lock_);
    Violation* chosen = nullptr;
    if (index) {
      if (*index >= violations_.size()) return std::nullopt;
      chosen = &violations_[static_cast<std::size_t>(*index)];
      if (chosen->resolved) chosen = nullptr;
    } else {
      for (auto it = violations_.rbegin(); it != violations_.rend(); ++it) {
        if (!it->resolved) {
          chosen = &*it;
          break;
        }
      }
    }
    if (chosen != nullptr) {
      chosen->resolved = true;
      chosen->action = kind == AllowKind::kOnce ? "allowed" : "allowed_always";
      unresolved_violations_ -= 1 + chosen->repeats;
      host = chosen->text->host;
      if (!host.empty()) (kind == AllowKind::kOnce ? allowed_once_ : allowed_always_).insert(host);
      append_line(kind == AllowKind::kOnce ? "[OXLAN] Violation allowed once by operator"
                                           : "[OXLAN] Violation allowed always by operator",
                  false);
    }
  }
  // The file is written after the lock is released: the reader never waits on the disk, and the
  // host is already let through.
  if (kind == AllowKind::kAlways && !host.empty() && policy_name_) {
    try {
      // Only into the run's own policy, through the folder that was checked.
      (void)record_allowed_always(services_.context.paths, *policy_name_, host, services_.context.clock);
    } catch (...) {
      // The host stays allowed for this run; the saved file is left as it was.
    }
  }
  if (status() == "frozen") (void)resume();
  return true;
}

Json RunSession::to_dict() const {
  std::string status;
  std::vector<std::string> tail;
  std::vector<Violation> violations;
  std::uint64_t unresolved = 0;
  std::uint64_t total = 0;
  std::uint64_t output_total = 0;
  std::uint64_t unlisted = 0;
  std::optional<int> exit_code;
  {
    // Copies of shared, unchanging texts only: the JSON is built after the lock is released.
    const std::lock_guard hold(lock_);
    status = status_;
    const std::size_t shown = std::min(output_.size(), kSnapshotLines);
    tail.assign(output_.end() - static_cast<std::ptrdiff_t>(shown), output_.end());
    violations.assign(violations_.begin(), violations_.end());
    unresolved = unresolved_violations_;
    total = total_violations_;
    output_total = output_total_;
    unlisted = unlisted_violations_;
    exit_code = exit_code_;
  }
  Json output = Json::array();
  for (auto& line : tail) output.push_back(std::move(line));
  Json records = Json::array();
  records.get_ref<Json::array_t&>().reserve(violations.size());
  for (const Violation& violation : violations) {
    Json record = Json::object();
    record.get_ref<Json::object_t&>().reserve(7);
    record["time"] = violation.text->time;
    record["type"] = violation.text->type;
    record["description"] = violation.text->description;
    record["severity"] = violation.text->severity;
    record["resolved"] = violation.resolved;
    if (violation.action.empty()) {
      record["action"] = nullptr;
    } else {
      record["action"] = std::string(violation.action);
    }
    record["repeats"] = violation.repeats;
    records.push_back(std::move(record));
  }
  Json snapshot = Json::object();
  snapshot["command"] = command_;
  snapshot["policy"] = policy_name_ ? Json(*policy_name_) : Json(nullptr);
  snapshot["mode"] = mode_;
  snapshot["status"] = std::move(status);
  snapshot["elapsed"] = services_.context.clock.now() - start_time_;
  snapshot["output"] = std::move(output);
  snapshot["violations"] = std::move(records);
  snapshot["unresolved_violations"] = unresolved;
  snapshot["exit_code"] = exit_code ? Json(*exit_code) : Json(nullptr);
  snapshot["total_violations"] = total;
  snapshot["output_total"] = output_total;
  snapshot["unlisted_violations"] = unlisted;
  return snapshot;
}

std::string RunSession::status() const {
  const std::lock_guard hold(lock_);
  return status_;
}

pid_t RunSession::pid() const {
  return pid_;
}

bool RunSession::wait_until_ended(std::chrono::milliseconds limit) const {
  std::unique_lock hold(lock_);
  return changed_.wait_for(hold, limit, [this] { return ended_; });
}

bool RunSession::wait_for_output(std::uint64_t count, std::chrono::milliseconds limit) const {
  std::unique_lock hold(lock_);
  return changed_.wait_for(hold, limit, [&] { return output_total_ >= count; });
}

}  // namespace oxlan::panel_host
