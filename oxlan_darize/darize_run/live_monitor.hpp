#pragma once
// The live watch of a `darize run` agent: one start event for the agent's command word, then
// a look every half second (each due half a second after the last one began, whatever that one
// cost) until the agent ends or is stopped: the run's time-out and the policy's execution-time
// limit, and the agent's new connections, open files and descendants turned into policy events,
// judged, and acted on (allow, deny, freeze and terminate, kill); CPU over the limit is warned
// about, memory over the limit stops the agent, both counted over everything the agent started
// (memory in the memory files it holds open too). A look that reads a flood of new descriptors
// holds the agent meanwhile, and a watch that still went too long without a look names its longest
// gap. Answers the run summary.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "common/expected.hpp"
#include "darize_engine/interruption.hpp"
#include "darize_run/agent_process.hpp"
#include "darize_run/reverse_dns.hpp"
#include "darize_run/run_control.hpp"
#include "darize_run/run_prompt.hpp"
#include "rule_forge/model.hpp"

namespace oxlan::darize {

// One look at the agent's process tree, as the loop needs it. A probe that could not answer is
// left empty (std::nullopt) and skipped for the tick.
struct WatchedConnection {
  std::string remote_ip;
  int remote_port = 0;
};
struct WatchedFile {
  std::string path;
  std::string operation;
};
struct WatchedChild {
  int pid = 0;
  std::string command;
};
struct WatchedUsage {
  double cpu_percent = 0.0;
  double memory_mb = 0.0;
};
struct WatchSample {
  std::optional<std::vector<WatchedConnection>> connections;  // of the whole tree
  std::optional<std::vector<WatchedFile>> open_files;         // of the root and every descendant
  std::optional<std::vector<WatchedChild>> descendants;       // every depth, at most 1,000
  std::optional<WatchedUsage> usage;                          // of the whole tree
  std::string command;                                        // the root's own name, where known
  bool gone = false;  // the root had ended when it was looked at (an empty name says nothing of it)
  // What the monitor could not see this time ("open files", "connections"): the lists above
  // are then partial.
  std::vector<std::string> blind_spots;
  // What kept the look from reading the tree for a reason of this program's own (no descriptor,
  // no memory ...): the watch is blind, and the run stops the agent. None when nothing did.
  std::optional<std::string> failure;
};

// A SysV shared memory segment the agent made: its id, and the memory it holds.
struct LeftSegment {
  int id = 0;
  double memory_mb = 0.0;
};
// What the agent's trees left of SysV shared memory: the segments they made, and what the watch
// could not tell of the others (named as a look's blind spots are).
struct LeftSegments {
  std::vector<LeftSegment> made;
  std::vector<std::string> blind_spots;
};

// Told by a look once it has listed the agent's descriptors, before it reads any, how many it is
// about to read: those the last look did not list, and those it reads again (also none). An
// answer is why they must not be read, the look's failure.
using BeforeReading = std::function<std::optional<std::string>(std::size_t new_descriptors, std::size_t read_again)>;

// A look about to read more new descriptors than this (in all the agent's trees) holds the agent
// while it reads and judges them, as a question holds it, and so does each look after it from its
// start, for as long as they read more than this in all (new ones, and those they read again):
// reading 4,096 takes some 40 ms of one processor, a tenth of the time between two looks on a third
// of one, and a tree that floods its watch with more would have each look cost the watch its pace,
// and the agent nothing.
inline constexpr std::size_t kHoldReadingAbove = 4096;
// The longest the watch may go without a look at the agent (from the start of one look, or the hold
// it listed the agent under, to the end of the next one's listing of its descriptors, less the time
// the agent was held meanwhile) before
// the run names it: twice the time between two looks, so that a look late by most of a period (a
// busy machine's scheduling, a look's own cost, a stop of this program that is forgiven) is not
// named, and anything the agent holds open for longer than this is seen, or the gap it fell in is.
inline constexpr double kBlindGapSeconds = 1.0;

// Where the samples come from: the platform monitor in the program, a fake in tests.
class ProcessWatch {
 public:
  virtual ~ProcessWatch() = default;
  // One look at the tree of `pid`; `before_reading` (none: nothing to tell) is told, once the tree
  // is listed, what the look is about to read. Without `read_again` it reads only what the last
  // look did not list.
  virtual WatchSample observe(int pid, const BeforeReading& before_reading, bool read_again) = 0;
  // The same look at the tree of `pid` and the trees of `adopted` (processes that left it, which
  // came back to this program) together: each of `adopted` still there is one more child, its
  // own below it, and what they hold and use is the tree's. Here the trees are looked at one
  // after the other, `enough` asked with what was seen so far before each further look: a true
  // answer (the run was stopped meanwhile) ends the looking there.
  virtual WatchSample observe_with(int pid, const std::vector<int>& adopted, const BeforeReading& before_reading,
                                   bool read_again, const std::function<bool(const WatchSample& so_far)>& enough);
  // The SysV shared memory segments that the agent's tree (its root `pid`, which started at
  // `start_time`; 0: every tree it looked at whose root had that number) made and left, asked
  // once it has ended; an error when this program could not look for them. None where the watch
  // does not know of any.
  virtual common::Expected<LeftSegments> shared_memory_left(int /*pid*/, std::uint64_t /*start_time*/) {
    return LeftSegments{};
  }
  // Called just before the agent is started: what is there already is none of the agent's.
  virtual void before_start() {}
  // From the next look on, the memory of the tree of `pid` is the kernel's account of the cgroup
  // whose folder is open at `memory_cgroup` (everything the agent starts starts inside), with
  // what its members outside it hold; -1: what its processes hold again.
  virtual void count_memory_in(int /*pid*/, int /*memory_cgroup*/) {}
};

// The summary of one watched run. "status" is "killed" (the agent was stopped, or a stop was
// tried: a stop that left something running is one of its reasons), "warnings" or "completed";
// the agent's own exit status is told by `exit_code` alone.
struct MonitorResult {
  std::string status = "completed";
  long long events = 0;
  long long allowed = 0;
  long long denied = 0;
  std::vector<std::string> violations;
  double duration = 0.0;
  std::optional<int> exit_code;  // none when the agent was stopped
  // What the watch could not see, as its "[DEGRADED]" lines named it: the layers that failed
  // after the pre-flight report, then what the monitor was blind to.
  std::vector<std::string> unwatched;
  // What the monitor was blind to, each as it was named (the last entry of `unwatched` holds them).
  std::vector<std::string> blind_spots;
  // The processes that left the agent's tree and that the watch looked at as roots of trees of
  // their own (on the host): what those trees made is the agent's too.
  std::vector<int> adopted_roots;
};

// The evaluator's judgement of one event; a failure leaves the act unjudged, and stops the agent
// as a blind watch does.
using EvaluateEvent =
    std::function<common::Expected<rule_forge::PolicyDecision>(const rule_forge::SyscallEvent& event)>;

// Raises the KILLED alert: reason, policy name, rule, command. Never waits on the network.
using KillAlert = std::function<void(const std::string& reason, const std::string& policy_name,
                                     const std::string& rule_matched, const std::string& command)>;

// One watched run.
struct WatchedRun {
  WatchedRun(AgentProcess& proc, const rule_forge::Policy& policy, EvaluateEvent evaluate)
      : proc(proc), policy(policy), evaluate(std::move(evaluate)) {}

  AgentProcess& proc;
  const rule_forge::Policy& policy;
  EvaluateEvent evaluate;
  long long timeout = 300;
  std::string container_name;  // empty on the host
  int watched_pid = 0;         // the process the probes look at: the agent, or the container's main process
  std::vector<std::string> agent_command;
  // Layers that failed after the pre-flight report; named in one line before the start line.
  std::vector<std::string> late_degraded;
  // When the run began (the context clock's wall time); the time-out counts from here.
  std::optional<double> started_at;
};

// What the loop works with besides the run.
struct LoopWorld {
  LoopWorld(common::Clock& clock, RunControl& control, std::ostream& out, const common::Palette& colours)
      : clock(clock), control(control), out(out), colours(colours) {}

  common::Clock& clock;
  ProcessWatch* monitor = nullptr;  // none: the time-out and the execution-time limit only
  ConnectionNamer* names = nullptr;
  RunControl& control;
  std::ostream& out;
  const common::Palette& colours;
  KillAlert notify_kill;
  double poll_interval = kLookSeconds;
  // Asked: the agent is stopped at the next look (or as soon as a question to the person ends).
  Interruption interruption;
  // True once this program has run short of memory (the reserve it set aside was drawn on):
  // the watch is blind from then on, and the agent is stopped at the next look.
  std::function<bool()> memory_short;
  // Where the run's questions look for what to do while they wait (run_prompt.hpp): the loop
  // sets it while it watches. None: a question waits without looking.
  QuestionWatch* question_watch = nullptr;
};

MonitorResult monitor_process(WatchedRun& run, LoopWorld& world);

// The layer that names what the monitor is blind to: "Process Monitor (cannot see a, b)".
std::string blind_monitor(const std::vector<std::string>& blind_spots);

// How a container run's violation begins when the `docker run` client ended before its
// container, which the run then stopped.
inline constexpr std::string_view kClientEndedFirst = "Docker client ended before its container";

// Whether a violation text records a stop of the agent (or a stop that failed), as opposed to
// a warning (a denied action, CPU over the limit). A look or a judgement that failed (a look
// that throws, or answers a failure, the program's memory running short) is one: "Watch failed:
// ...", and so are a stop of this program ("Watch stopped for ...") and a question's freeze that
// could not be held or broke ("Freeze failed: ...", "Freeze broken: ...").
bool stops_the_run(const std::string& violation);

// The memory stop's record ("Memory 600MB exceeds limit 128MB") and the text of its line
// ("Memory limit exceeded: 600MB > 128MB").
std::string memory_violation(double memory_mb, long long limit_mb);
std::string memory_stop_text(double memory_mb, long long limit_mb);

// The run's status from what it recorded: a stop (tried or done), then warnings.
std::string run_status(const std::vector<std::string>& violations, long long denied);

}  // namespace oxlan::darize
