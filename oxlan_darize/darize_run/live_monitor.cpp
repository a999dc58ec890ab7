#include "darize_run/live_monitor.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "proc_control/held_time.hpp"

namespace oxlan::darize {

namespace {

using rule_forge::MonitoringMode;
using rule_forge::PolicyDecision;
using rule_forge::SyscallCategory;
using rule_forge::SyscallEvent;
using rule_forge::Verdict;

constexpr std::string_view kStopFailed = "Stop failed: ";
constexpr std::string_view kWatchFailed = "Watch failed: ";
constexpr std::string_view kOutOfMemory = "out of memory";
const std::string kKillIndent(9, ' ');
const std::string kFreezeIndent(10, ' ');
// How long an agent that a look's hold could not freeze is given for its end to be noticed (by a
// thread of its own, which a loaded machine may run late) before it is taken for one that runs on.
constexpr double kUnfrozenEndSeconds = 0.5;

// The agent chooses its file names, process names and the names its addresses resolve to.
std::string shown(std::string_view text) {
  return common::text::escape_control(text);
}

// A measured figure as the loop shows it: rounded to a whole number, halves to even.
std::string whole(double value) {
  return std::to_string(static_cast<long long>(common::py_round(value, 0)));
}

// Runs what it was given when the scope is left, whichever way.
template <class F>
class Finally {
 public:
  explicit Finally(F run) : run_(std::move(run)) {}
  ~Finally() { run_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F run_;
};

bool starts_with_any(const std::string& text, std::initializer_list<std::string_view> prefixes) {
  for (const std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// How long the watch went without seeing the agent run. A look lists the agent's descriptors
// somewhere between its start and the moment the listing is done, so what the agent held between
// two looks' listings was open no longer than from the start of one look to the end of the next
// one's listing (or to the watch's end), less the time the agent was held meanwhile (while a look
// read and judged a flood of its descriptors, a question waited, or this program was stopped at its
// terminal), when it could do nothing: the run's one account of that time tells. A look that listed
// the agent held saw all it held once the hold took it: from then on, not from the look's start.
class Sight {
 public:
  using Reading = proc_control::HeldTime::Reading;
  // A span of time and the part of it in which the agent could run.
  struct Window {
    double seconds = 0.0;
    double unheld = 0.0;
  };

  explicit Sight(const proc_control::HeldTime& held) : held_(held) {}

  // The account as it stands now, for the moments the loop passes in.
  Reading now() const { return held_.now(); }
  void begin(const Reading& now) { listed_from_ = look_start_ = now; }
  // A look begins at `now`: the time since the last one began (over which the agent's processor
  // time was counted).
  Window look_begins(const Reading& now) {
    const Window window = window_of(look_start_, now);
    look_start_ = now;
    return window;
  }
  // The look that began last has listed the agent's descriptors by `now`; `held`: all of its
  // listing was made with the agent held, so it saw what the agent held once the hold took it.
  void listed(const Reading& now, bool held) {
    end(now);
    listed_from_ = look_start_;
    if (const std::optional<Reading> since = held ? held_.holding_since() : std::nullopt;
        since && since->at > look_start_.at) {
      listed_from_ = *since;
    }
  }
  // The watch ends at `now` (or a look has listed): the gap since the last listing could begin.
  void end(const Reading& now) { longest_ = std::max(longest_, window_of(listed_from_, now).unheld); }
  // The longest gap so far.
  double longest() const { return longest_; }

 private:
  static Window window_of(const Reading& from, const Reading& to) {
    const double seconds = std::max(to.at - from.at, 0.0);
    return Window{seconds, std::max(seconds - std::max(to.held - from.held, 0.0), 0.0)};
  }

  const proc_control::HeldTime& held_;
  Reading look_start_;  // of the last look
  // Since when the last look's listing saw the agent: its start, or the hold it listed under.
  Reading listed_from_;
  double longest_ = 0.0;
};

// The run's words for the longest time the watch went without seeing the agent, rounded up to
// the tenth of a second so that it never says less than it was.
std::string blind_gap(double seconds) {
  return "the agent for up to " + common::format_fixed(std::ceil(seconds * 10.0 - 1e-9) / 10.0, 1) +
         " s between two looks";
}

// A processor share measured over `window` as the share of the part in which the agent could run
// (a held agent uses none); as measured when that part is too short to tell (under a tenth of a
// second, about the kernel's own count of processor time).
double share_while_running(double percent, const Sight::Window& window) {
  constexpr double kShortest = 0.1;
  if (window.unheld < kShortest || window.unheld >= window.seconds) return percent;
  return std::min(100.0, percent * window.seconds / window.unheld);
}

// What `from` lists, moved to the end of what `into` lists.
template <class List>
void append_to(std::optional<List>& into, std::optional<List>& from) {
  if (!from) return;
  if (!into) into.emplace();
  into->insert(into->end(), std::make_move_iterator(from->begin()), std::make_move_iterator(from->end()));
}

// What a second pass of one look saw, added to the first's; the figures are the first's, taken over
// the time since the last look.
void merge_sample(WatchSample& into, WatchSample&& more) {
  append_to(into.connections, more.connections);
  append_to(into.open_files, more.open_files);
  append_to(into.descendants, more.descendants);
  into.blind_spots.insert(into.blind_spots.end(), more.blind_spots.begin(), more.blind_spots.end());
}

// One observation to judge, as the loop names it.
struct ObservedAct {
  SyscallCategory category;
  std::string target;
  int pid = 0;
  std::string label;
  std::string shown_target;
};

class LiveLoop {
 public:
  LiveLoop(WatchedRun& run, LoopWorld& world)
      : run_(run),
        world_(world),
        c_(world.colours),
        held_time_(world.held_time != nullptr ? *world.held_time : own_held_time_.emplace(world.clock)),
        sight_(held_time_) {}

  MonitorResult watch() {
    sight_.begin(sight_.now());
    wait_with_questions();
    const Finally done([this] { no_more_questions(); });
    start_ = run_.started_at.value_or(world_.clock.now());
    const bool supervised = run_.policy.mode == MonitoringMode::SUPERVISED;

    const std::string command_word = run_.agent_command.empty() ? "unknown" : run_.agent_command.front();
    if (judge({SyscallCategory::PROCESS_EXEC, command_word, run_.watched_pid, "Process execution", command_word})) {
      return summary();
    }
    if (!run_.late_degraded.empty()) {
      line("  " + c_.yellow + "[DEGRADED] Layers with issues: " + common::text::join(run_.late_degraded, ", ") +
           c_.reset);
    }
    line("  " + c_.dim + "[....] Monitoring process (PID " + std::to_string(run_.watched_pid) + ", " +
         (supervised ? "SUPERVISED" : "AUTONOMOUS") + ")..." + c_.reset);
    // What the question about the start showed meanwhile comes after the start line.
    if (judge_waiting()) return summary();

    while (!run_.proc.poll()) {
      if (tick()) break;
      // The next look is due a period after this one began, whatever this one cost: a look the
      // agent made long must not push the next one out.
      run_.proc.wait_for(std::max(next_look_ - world_.clock.monotonic(), 0.0));
    }
    // A stop asked as the agent ended (this program was stopped, and resumed as the agent
    // ended, say) still ends the run: what happened meanwhile was not watched. Every signal
    // that has come in is taken first, whether or not the thread that takes them has run.
    if (!stopped_ && world_.interruption.requested_by_now()) interrupted();
    return summary();
  }

  // What the loop does while a question waits: looks at the held agent, and stops it when its
  // hold fails or breaks. Set for as long as the loop lives.
  void wait_with_questions() {
    if (world_.question_watch == nullptr) return;
    world_.question_watch->look = [this] { return look_while_held(); };
    world_.question_watch->stop = [this](const std::string& reason) { stop_for(reason); };
    world_.question_watch->time_out = [this] { time_out(); };
    world_.question_watch->acts_waiting = [this] { return !waiting_.empty(); };
    world_.question_watch->held = [this](bool held) { held_time_.held(held); };
  }
  void no_more_questions() {
    if (world_.question_watch == nullptr) return;
    world_.question_watch->look = nullptr;
    world_.question_watch->stop = nullptr;
    world_.question_watch->time_out = nullptr;
    world_.question_watch->acts_waiting = nullptr;
    world_.question_watch->held = nullptr;
    // An agent held on for acts this loop did not get to judge: stopped, or left to run as the
    // watch gives up.
    let_go(!stopped_);
  }
  void let_go(bool resume) {
    if (world_.question_watch != nullptr && world_.question_watch->let_go) world_.question_watch->let_go(resume);
  }

 private:
  // One pass; true when the agent was stopped.
  bool tick() {
    next_look_ = world_.clock.monotonic() + world_.poll_interval;
    if (time_is_up()) return true;
    return look(false);
  }

  // A look while a question holds the agent: what it did before the freeze took hold is seen
  // now, and judged in turn once the question is answered (the answer is the asked act's
  // alone). False once the agent has been stopped.
  bool look_while_held() {
    if (stopped_) return false;
    asking_ = true;
    look_outlasted_run_ = false;
    const Finally answered([this] { asking_ = false; });
    const bool stopped = look(true);
    return !stopped || (look_outlasted_run_ && !stopped_);
  }

  // A stop named by a question's hold (one that failed or broke).
  void stop_for(const std::string& reason) {
    if (stopped_) return;
    violations_.push_back(reason);
    line("  " + c_.red + "[KILL]" + c_.reset + "  " + shown(reason));
    stop_workload(kKillIndent);
  }

  // The monitor's look at the agent, each observation judged; `held`: the agent is held (its
  // processor time tells nothing then). True when the agent was stopped.
  bool look(bool held) {
    if (world_.memory_short && world_.memory_short()) return watch_failed(kOutOfMemory);
    if (world_.monitor == nullptr) return false;
    const Sight::Window window = sight_.look_begins(sight_.now());
    // An agent held while this look reads and judges a flood of what it opened goes on once the
    // look is done, or is stopped where it stands when the look stops it. A look while a question
    // holds the agent makes no hold of its own.
    const Finally look_done([this, held] {
      if (!held) let_go_reading();
    });
    new_descriptors_ = 0;
    reading_ = 0;
    listed_at_.reset();
    if (!held) hold_refused_ = false;
    // Told once each of the agent's trees is listed: the look has seen what was there by then.
    const BeforeReading before_reading = [this, held](std::size_t fresh,
                                                      std::size_t again) -> std::optional<std::string> {
      listed_at_ = sight_.now();
      new_descriptors_ += fresh;
      reading_ += fresh + again;
      if (held || reading_hold_ || new_descriptors_ <= kHoldReadingAbove) return std::nullopt;
      return hold_agent("while a look reads " + std::to_string(new_descriptors_) + " new descriptors");
    };
    // After a look that held the agent for what it read, the agent is held before this one lists
    // anything: whatever it holds when the hold takes it stays open until this look has read it,
    // whatever its own timers say meanwhile.
    if (!held && flood_) {
      const std::optional<std::string> refused =
          hold_agent("for a look after one that read " + std::to_string(flood_) + " of its descriptors");
      if (refused) return look_failed(*refused);
    }
    const bool held_first = reading_hold_.has_value();

    // A look that cannot read the agent's processes for a reason of this program's own (no
    // descriptor, no memory) sees nothing of what they do: the watch is blind, and the agent
    // does not run on unwatched.
    WatchSample sample;
    try {
      if (look_at_trees(sample, before_reading, true)) return true;
      // The flood goes on, and the next look holds the agent from its start, while a look that held
      // it still reads much.
      if (!held) flood_ = reading_hold_ && reading_ > kHoldReadingAbove ? reading_ : 0;
      // Held only once its trees were listed: what they opened before the hold took them is listed
      // and read now, the agent held (what they held already was read a moment ago).
      if (!held_first && reading_hold_) {
        WatchSample again;
        if (look_at_trees(again, before_reading, false)) return true;
        merge_sample(sample, std::move(again));
      }
    } catch (const std::bad_alloc&) {
      return watch_failed(kOutOfMemory);
    } catch (const std::exception& error) {
      return watch_failed(error.what());
    }
    // A monitor that tells nothing has listed by the time it answers. A look whose last listing was
    // made under a hold (a question's, or its own from its start or for its second pass) saw all the
    // agent held once the hold took it, however long the hold took to make.
    sight_.listed(listed_at_.value_or(sight_.now()), held || reading_hold_.has_value());
    // A held agent used no processor: its share is that of the time it could run.
    if (!held && sample.usage) sample.usage->cpu_percent = share_while_running(sample.usage->cpu_percent, window);
    if (world_.memory_short && world_.memory_short()) return watch_failed(kOutOfMemory);
    // A look may take a while: the run's time is tested again before anything is judged.
    if (time_is_up()) return true;
    report_blind_spots(sample.blind_spots);
    // Each probe on its own: one that fails leaves the others to run.
    for (bool (LiveLoop::*probe)(const WatchSample&) :
         {&LiveLoop::network_probe, &LiveLoop::file_probe, &LiveLoop::child_probe,
          held ? &LiveLoop::memory_over_limit : &LiveLoop::resource_probe}) {
      try {
        if ((this->*probe)(sample)) return true;
      } catch (const std::bad_alloc&) {
        return watch_failed(kOutOfMemory);
      } catch (const std::exception& error) {
        log().error(std::string("Probe failed: ") + error.what());
      }
    }
    return false;
  }

  // A look that failed; a hold for its reading that gave up at the run's time-out ends the run
  // as the time-out. Always true.
  bool look_failed(std::string_view what) {
    if (hold_refused_ && time_is_up()) return true;
    return watch_failed(what);
  }

  // One pass over the agent's trees into `sample`: its own, then (on the host) what it started and
  // left behind (it forked twice, or its parent ended), watched like the rest of its tree;
  // without `read_again`, only what is new is read. True when the agent was stopped (the look
  // failed, or the run's own limits came first).
  bool look_at_trees(WatchSample& sample, const BeforeReading& before_reading, bool read_again) {
    if (!run_.container_name.empty()) {
      sample = world_.monitor->observe(run_.watched_pid, before_reading, read_again);
      return sample.failure && look_failed(*sample.failure);
    }
    // However many processes left the tree, all are watched. Where the trees are looked at one by
    // one, the run's time and the agent's memory (as counted so far) are tested before each further
    // look, so many looks never hold back a stop.
    std::vector<int> adopted;
    for (const int root : run_.proc.process_roots()) {
      if (root != run_.watched_pid && root > 0) adopted.push_back(root);
    }
    adopted_roots_.insert(adopted.begin(), adopted.end());
    sample = world_.monitor->observe_with(
        run_.watched_pid, adopted, run_.cgroup, before_reading, read_again,
        [this](const WatchSample& so_far) { return time_is_up() || memory_over_limit(so_far); });
    if (stopped_) return true;
    return sample.failure && look_failed(*sample.failure);
  }

  // Holds the agent's trees (frozen, and held as a question holds them) until the look is done;
  // `what` says what for. An answer is why they could not be: the look fails, and the agent is
  // stopped rather than let run on with a watch that cannot keep up.
  std::optional<std::string> hold_agent(const std::string& what) {
    const std::string why = "cannot hold the agent " + what + ": ";
    FrozenList frozen = world_.control.freeze(run_.proc, run_.container_name);
    if (frozen.empty()) {
      // Nothing to hold once it has ended (its end may be noticed late on a loaded machine).
      if (run_.proc.poll() || run_.proc.wait_for(kUnfrozenEndSeconds)) return std::nullopt;
      hold_refused_ = true;
      return why + "the agent could not be frozen";
    }
    common::Expected<void> made = world_.control.hold(run_.proc, run_.container_name, frozen);
    if (!made) {
      // Stopped by the look's failure, held or not.
      hold_refused_ = true;
      return why + made.error();
    }
    reading_hold_ = std::move(frozen);
    held_time_.held(true);
    return std::nullopt;
  }

  // Lets the agent held for a look go on, once (a stop took it instead).
  void let_go_reading() {
    if (!reading_hold_) return;
    const FrozenList frozen = std::move(*reading_hold_);
    reading_hold_.reset();
    held_time_.held(false);
    if (!stopped_) static_cast<void>(world_.control.resume(run_.proc, run_.container_name, frozen));
  }

  // The watch went blind: the agent is stopped first (that needs neither descriptor nor memory
  // of its own), then the reason is recorded and shown. Always true.
  bool watch_failed(std::string_view what) {
    if (stopped_) return true;
    const StopReport report = stop_now();
    const std::string reason = std::string(kWatchFailed) + std::string(what);
    violations_.push_back(reason);
    line("  " + c_.red + "[KILL]" + c_.reset + "  " + shown(reason));
    report_stop(report, kKillIndent);
    return true;
  }

  // The run's time-out, then the policy's execution-time limit; true when one of them stopped
  // the agent.
  bool time_is_up() {
    if (stopped_ || interrupted()) return true;
    const double elapsed = world_.clock.now() - start_;
    const rule_forge::ResourceLimits& limits = run_.policy.resource_limits;
    if (elapsed > static_cast<double>(run_.timeout)) {
      // A look made while a question waits only ends there: the question's own wait ends the run
      // for its time-out, once it has said that it went unanswered.
      if (asking_) {
        look_outlasted_run_ = true;
        return true;
      }
      time_out();
      return true;
    }
    if (elapsed > static_cast<double>(limits.max_execution_seconds)) {
      violations_.push_back("Execution time limit: " + std::to_string(limits.max_execution_seconds) + "s");
      line("  " + c_.red + "[KILL]" + c_.reset + "  Execution time limit exceeded");
      stop_workload(kKillIndent);
      return true;
    }
    return false;
  }

  // The run's time-out, found by the loop or by a question that was still open.
  void time_out() {
    if (stopped_) return;
    violations_.push_back("Timeout exceeded (" + std::to_string(run_.timeout) + "s)");
    line("  " + c_.red + "[KILL]" + c_.reset + "  Timeout exceeded: " + std::to_string(run_.timeout) + "s");
    stop_workload(kKillIndent);
  }

  // A stop asked from outside this run ends it as the time-out does; true when it did.
  bool interrupted() {
    if (!world_.interruption.requested()) return false;
    if (stopped_) return true;
    const std::string reason = world_.interruption.reason();
    violations_.push_back(reason);
    line("  " + c_.red + "[KILL]" + c_.reset + "  " + reason);
    stop_workload(kKillIndent);
    return true;
  }

  // Names, once each, what the monitor cannot see of the agent, so the run never claims more
  // than it watches.
  void report_blind_spots(const std::vector<std::string>& blind_spots) {
    std::vector<std::string> fresh;
    for (const std::string& spot : blind_spots) {
      if (reported_blind_spots_.insert(spot).second) fresh.push_back(spot);
    }
    if (fresh.empty()) return;
    blind_spots_.insert(blind_spots_.end(), fresh.begin(), fresh.end());
    line("  " + c_.yellow + "[DEGRADED] Layers with issues: " + blind_monitor(fresh) + c_.reset);
  }

  bool network_probe(const WatchSample& sample) {
    if (!sample.connections) return false;
    std::vector<std::pair<std::string, int>> fresh;
    std::set<std::pair<std::string, int>> listed;
    for (const WatchedConnection& connection : *sample.connections) {
      if (connection.remote_ip.empty()) continue;
      const std::pair<std::string, int> key{connection.remote_ip, connection.remote_port};
      if (seen_connections_.contains(key) || !listed.insert(key).second) continue;
      fresh.push_back(key);
    }
    if (fresh.empty()) return false;
    std::vector<std::string> addresses;
    for (const auto& [ip, port] : fresh) addresses.push_back(ip);
    const std::vector<std::string> names = world_.names ? world_.names->resolve_all(addresses) : addresses;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      // Marked before it is judged: a look while its question waits does not ask it again (and
      // may have judged the ones after it already).
      if (!seen_connections_.insert(fresh[i]).second) continue;
      const auto& [ip, port] = fresh[i];
      const std::string target = port != 0 ? names[i] + ":" + std::to_string(port) : names[i];
      if (judge_and_handle(SyscallCategory::NET_CONNECT, target, run_.watched_pid, "Network connection", target)) {
        return true;
      }
    }
    return false;
  }

  bool file_probe(const WatchSample& sample) {
    if (!sample.open_files) return false;
    for (const WatchedFile& file : *sample.open_files) {
      if (file.path.empty() || !seen_files_.insert(file.path).second) continue;
      const bool writing = common::text::lower(file.operation).find("write") != std::string::npos;
      if (judge_and_handle(writing ? SyscallCategory::FILE_WRITE : SyscallCategory::FILE_READ, file.path,
                           run_.watched_pid, "File access", file.path)) {
        return true;
      }
    }
    return false;
  }

  bool child_probe(const WatchSample& sample) {
    if (!sample.descendants) return false;
    for (const WatchedChild& child : *sample.descendants) {
      // A process id that comes back with another program is a new child.
      const std::pair<int, std::string> key{child.pid, child.command};
      if (child.pid <= 0 || !seen_children_.insert(key).second) continue;
      const std::string number = std::to_string(child.pid);
      const std::string target = child.command.empty() ? "pid:" + number : child.command;
      if (judge_and_handle(SyscallCategory::PROCESS_SPAWN, target, child.pid, "Child process",
                           child.command.empty() ? number : child.command)) {
        return true;
      }
    }
    return false;
  }

  bool resource_probe(const WatchSample& sample) {
    if (!sample.usage) return false;
    const rule_forge::ResourceLimits& limits = run_.policy.resource_limits;
    const double cpu = sample.usage->cpu_percent;
    if (cpu > limits.max_cpu_percent) {
      const std::string limit = common::float_repr(limits.max_cpu_percent);
      violations_.push_back("CPU usage " + whole(cpu) + "% exceeds limit " + limit + "%");
      line("  " + c_.yellow + "[WARN]" + c_.reset + "  CPU usage: " + whole(cpu) + "% (limit: " + limit + "%)");
    }
    return memory_over_limit(sample);
  }

  // Stops the agent when the sample's memory is over the policy's limit; true when it did.
  bool memory_over_limit(const WatchSample& sample) {
    if (!sample.usage) return false;
    const rule_forge::ResourceLimits& limits = run_.policy.resource_limits;
    const double memory = sample.usage->memory_mb;
    if (memory > static_cast<double>(limits.max_memory_mb)) {
      violations_.push_back(memory_violation(memory, limits.max_memory_mb));
      line("  " + c_.red + "[KILL]" + c_.reset + "  " + memory_stop_text(memory, limits.max_memory_mb));
      stop_workload(kKillIndent);
      return true;
    }
    return false;
  }

  // Judges one observation and acts on the verdict, then what was seen while its question
  // waited; true when the agent was stopped. Seen while a question waits, it is kept for then.
  bool judge_and_handle(SyscallCategory category, const std::string& target, int pid, std::string_view label,
                        const std::string& shown_target) {
    ObservedAct act{category, target, pid, std::string(label), shown_target};
    if (asking_) {
      waiting_.push_back(std::move(act));
      return false;
    }
    return judge(act) || judge_waiting();
  }

  // The acts seen while a question waited, each judged in turn (and asked about in turn), the
  // agent held on meanwhile; true when the agent was stopped, which leaves the rest unjudged.
  bool judge_waiting() {
    while (!waiting_.empty()) {
      const ObservedAct act = std::move(waiting_.front());
      waiting_.pop_front();
      if (judge(act)) return true;
    }
    let_go(true);
    return false;
  }

  // Judges one act and acts on the verdict; true when the agent was stopped.
  bool judge(const ObservedAct& act) {
    const std::string& target = act.target;
    SyscallEvent event;
    event.timestamp = world_.clock.now();
    event.category = act.category;
    event.target = target;
    event.pid = act.pid;
    // A connection's target is its endpoint text: its ALLOW rules are held to the host's bounds.
    if (act.category == SyscallCategory::NET_CONNECT) event.target_form = rule_forge::TargetForm::kEndpoint;
    common::Expected<PolicyDecision> judged = evaluate_asking(event);
    // A question to the person may have been cut short by a stop: the run's, or one the watch
    // made while the question waited.
    if (stopped_ || interrupted()) return true;
    ++events_;
    // A judgement that failed (no thread, no memory, no descriptor left to this program, a
    // question that could not be put) judged nothing: the watch is blind to this act, and the
    // agent does not go on unjudged.
    if (!judged) return watch_failed("cannot judge " + shown(target) + ": " + judged.error());
    return handle_verdict(*judged, act.label, act.shown_target);
  }

  bool handle_verdict(const PolicyDecision& decision, std::string_view label, const std::string& target) {
    const std::string rule = decision.rule_matched.value_or("None");
    const std::string what = std::string(label) + ": " + shown(target);
    switch (decision.verdict) {
      case Verdict::ALLOW:
        ++allowed_;
        line("  " + c_.green + "[ALLOW]" + c_.reset + " " + what);
        return false;
      case Verdict::KILL:
        ++denied_;
        violations_.push_back("KILL: " + rule);
        line("  " + c_.red + "[KILL]" + c_.reset + "  " + what);
        line(kKillIndent + c_.dim + "Rule: " + shown(rule) + c_.reset);
        stop_workload(kKillIndent);
        send_kill_alert(decision);
        return true;
      case Verdict::QUARANTINE: {
        ++denied_;
        violations_.push_back("QUARANTINE: " + rule);
        const std::size_t frozen = world_.control.freeze(run_.proc, run_.container_name).size();
        const std::string tag = frozen > 1    ? "[FREEZE x" + std::to_string(frozen) + "]"
                                : frozen == 1 ? "[FREEZE]"
                                              : "[FREEZE-FAILED]";
        line("  " + c_.yellow + tag + c_.reset + " " + what);
        line(kFreezeIndent + c_.dim + "Rule: " + shown(rule) + c_.reset);
        line(kFreezeIndent + c_.dim + "No approval \u2014 terminating quarantined process" + c_.reset);
        // The stop kills the frozen tree as it stands, descendants and parent alike.
        stop_workload(kFreezeIndent);
        return true;
      }
      case Verdict::DENY:
        break;
    }
    ++denied_;
    violations_.push_back("DENY: " + rule + " \u2192 " + target);
    line("  " + c_.yellow + "[DENY]" + c_.reset + "  " + what);
    line(kKillIndent + c_.dim + "Rule: " + shown(rule) + c_.reset);
    line(kKillIndent + c_.dim + "Action: Logged (process continues)" + c_.reset);
    return false;
  }

  void stop_workload(const std::string& indent) { report_stop(stop_now(), indent); }

  StopReport stop_now() {
    // What the agent did from the last look on is unwatched until it is stopped.
    end_sight();
    stopped_ = true;
    return world_.control.stop(run_.proc, run_.container_name);
  }

  // The end of the watch (the agent's, or its stop), once: the last window of the watch's sight.
  void end_sight() {
    if (sight_ended_ || world_.monitor == nullptr) return;
    sight_ended_ = true;
    sight_.end(sight_.now());
  }

  void report_stop(const StopReport& report, const std::string& indent) {
    if (report.container_killed == false) {
      line(indent + c_.red + "WARNING: container may still be running (docker kill failed)" + c_.reset);
      violations_.push_back(std::string(kStopFailed) + "container " + run_.container_name + " may still be running");
    }
    if (report.processes_left > 0) {
      const std::string count = std::to_string(report.processes_left);
      line(indent + c_.red + "WARNING: " + count + " process(es) of the agent could not be stopped" + c_.reset);
      violations_.push_back(std::string(kStopFailed) + count + " process(es) of the agent still running");
    }
  }

  void send_kill_alert(const PolicyDecision& decision) {
    if (!world_.notify_kill) return;
    try {
      const std::string rule = decision.rule_matched.value_or("");
      world_.notify_kill(rule, run_.policy.name, rule, common::text::join(run_.agent_command, " "));
    } catch (const std::exception&) {
      // An alert that cannot be sent never changes the run.
    }
  }

  MonitorResult summary() {
    end_sight();
    // A watch that went longer without a look than its pace allows says so, with the longest gap:
    // a run it could not watch is never reported as if it had been.
    if (sight_.longest() > kBlindGapSeconds) report_blind_spots({blind_gap(sight_.longest())});
    MonitorResult result;
    result.duration = world_.clock.now() - start_;
    if (!stopped_) result.exit_code = run_.proc.returncode();
    if (result.exit_code && *result.exit_code != 0 && violations_.empty()) {
      line("  " + c_.yellow + "[NOTE]" + c_.reset + " Process exited with code " + std::to_string(*result.exit_code));
    }
    result.events = events_;
    result.allowed = allowed_;
    result.denied = denied_;
    result.violations = violations_;
    result.status = run_status(violations_, denied_);
    result.unwatched = run_.late_degraded;
    if (!blind_spots_.empty()) result.unwatched.push_back(blind_monitor(blind_spots_));
    result.blind_spots = blind_spots_;
    result.adopted_roots.assign(adopted_roots_.begin(), adopted_roots_.end());
    return result;
  }

  // The evaluation, which may put a question to the person: what the loop has to say meanwhile
  // (a stop that a look or the question's hold made) follows the question, whose line it ends.
  common::Expected<PolicyDecision> evaluate_asking(const SyscallEvent& event) {
    asked_lines_.emplace();
    const Finally said([this] {
      std::vector<std::string> lines = std::move(*asked_lines_);
      asked_lines_.reset();
      for (const std::string& text : lines) line(text);
    });
    return run_.evaluate(event);
  }

  void line(const std::string& text) {
    if (asked_lines_) {
      asked_lines_->push_back(text);
      return;
    }
    world_.out << text << "\n" << std::flush;
  }

  static const common::Logger& log() { return common::Logger::get("oxlan.sensor"); }

  WatchedRun& run_;
  LoopWorld& world_;
  const common::Palette& c_;
  double start_ = 0.0;
  long long events_ = 0;
  long long allowed_ = 0;
  long long denied_ = 0;
  bool stopped_ = false;
  double next_look_ = 0.0;  // when the next tick's look is due (monotonic seconds)
  // The run's account of the time the agent was held, else the loop's own.
  std::optional<proc_control::HeldTime> own_held_time_;
  proc_control::HeldTime& held_time_;
  Sight sight_;
  bool sight_ended_ = false;
  std::size_t new_descriptors_ = 0;          // that the trees of this look are about to read
  std::size_t reading_ = 0;                  // all they are about to read
  std::size_t flood_ = 0;                    // what the last look read while it held the agent for it (else 0)
  std::optional<Sight::Reading> listed_at_;  // when this look's last tree was listed
  std::optional<FrozenList> reading_hold_;   // the agent, held while a look reads
  bool hold_refused_ = false;                // this look's reading could not be held
  bool asking_ = false;                      // a question waits: what a look sees is judged after it
  bool look_outlasted_run_ = false;          // a look while it waits found the run's time up
  std::deque<ObservedAct> waiting_;          // seen while a question waited, in the order seen
  std::optional<std::vector<std::string>> asked_lines_;  // said while an evaluation may ask
  std::vector<std::string> violations_;
  std::set<std::pair<std::string, int>> seen_connections_;
  std::set<std::string> seen_files_;
  std::set<std::pair<int, std::string>> seen_children_;
  std::set<std::string> reported_blind_spots_;
  std::set<int> adopted_roots_;           // every root looked at (process numbers are bounded)
  std::vector<std::string> blind_spots_;  // the same, in the order they were reported
};

}  // namespace

std::string memory_violation(double memory_mb, long long limit_mb) {
  return "Memory " + whole(memory_mb) + "MB exceeds limit " + std::to_string(limit_mb) + "MB";
}

std::string memory_stop_text(double memory_mb, long long limit_mb) {
  return "Memory limit exceeded: " + whole(memory_mb) + "MB > " + std::to_string(limit_mb) + "MB";
}

bool stops_the_run(const std::string& violation) {
  return starts_with_any(violation,
                         {kStopFailed, "KILL:", "QUARANTINE:", "Timeout", "Execution time", "Memory", "Interrupted",
                          kClientEndedFirst, kWatchFailed, kWatchStopped, kFreezeFailed, kFreezeBroken});
}

std::string run_status(const std::vector<std::string>& violations, long long denied) {
  for (const std::string& violation : violations) {
    if (stops_the_run(violation)) return "killed";
  }
  if (denied > 0 || !violations.empty()) return "warnings";
  return "completed";
}

WatchSample ProcessWatch::observe_with(int pid, const std::vector<int>& adopted, int /*cgroup*/,
                                       const BeforeReading& before_reading, bool read_again,
                                       const std::function<bool(const WatchSample&)>& enough) {
  WatchSample sample = observe(pid, before_reading, read_again);
  for (const int root : adopted) {
    if (sample.failure || enough(sample)) return sample;
    WatchSample more = observe(root, before_reading, read_again);
    if (more.failure) {
      sample.failure = std::move(more.failure);
      return sample;
    }
    // Ended since it was listed. A process without a name is still there: it is judged as an
    // unnamed child ("pid:N").
    if (more.gone) continue;
    if (!sample.descendants) sample.descendants.emplace();
    sample.descendants->push_back(WatchedChild{root, more.command});
    append_to(sample.descendants, more.descendants);
    append_to(sample.connections, more.connections);
    append_to(sample.open_files, more.open_files);
    // What it holds counts against the agent's limits with the rest of the agent.
    if (more.usage) {
      WatchedUsage& usage = sample.usage ? *sample.usage : sample.usage.emplace();
      usage.cpu_percent = std::min(100.0, usage.cpu_percent + more.usage->cpu_percent);
      usage.memory_mb += more.usage->memory_mb;
    }
    sample.blind_spots.insert(sample.blind_spots.end(), more.blind_spots.begin(), more.blind_spots.end());
  }
  return sample;
}

MonitorResult monitor_process(WatchedRun& run, LoopWorld& world) {
  return LiveLoop(run, world).watch();
}

std::string blind_monitor(const std::vector<std::string>& blind_spots) {
  return "Process Monitor (cannot see " + common::text::join(blind_spots, ", ") + ")";
}

}  // namespace oxlan::darize
