#pragma once
// One agent command that the operator starts from the dashboard: its record (command, chosen
// saved policy, mode, status, console lines, violations), its child process and the thread that
// reads the child's output and screens it for hosts the policy refuses.
//
// Threads: the dashboard's request thread calls every public operation; the reader thread
// appends lines and violations and records the end. They meet under the run lock, which is held
// only for short updates and copies: never across a signal, an alert, a file write or a wait.
// The child is signalled only under the process lock, which also keeps the reader from reaping
// it meanwhile, and only while it has not ended: an ended run is never signalled.
//
// Freeze, resume and kill act on the run's whole tree, as `darize run` does: the child with
// everything below it and in its group (a `setsid` process included), and every process of the
// run that left the child's tree (a daemon that forked twice), each with its own tree.
//
// Every end of a run ends all of it (the kill, the child's own end, the end of the dashboard):
// where the machine lets this program make a cgroup (root, or a delegated cgroup v2), the run
// starts in one of its own, which holds whatever leaves the child's tree, group or session, and
// whose keeper ends it should this program end first, however it ends (SIGKILL too). Elsewhere
// the run's processes are found from this program's children down, and the child itself gets
// SIGKILL when the thread that started it ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/json_text.hpp"
#include "common/line_splitter.hpp"
#include "common/process.hpp"
#include "panel_host/host_screen.hpp"
#include "panel_host/saved_policies.hpp"
#include "panel_host/services.hpp"
#include "proc_control/process_tree.hpp"
#include "proc_control/tree_hold.hpp"

namespace oxlan::panel_host {

// The most violation records a run keeps. A host it denies is recorded once, by its first
// violation, which counts the host's repeats ("repeats"), so that a flood of one host pushes no
// other from view; the records are those of the first hosts denied (and of a blocked start). The
// violations of hosts denied past them are counted ("unlisted_violations"), in the total too, and
// each still has its line in the output.
inline constexpr std::size_t kKeptViolations = 1000;
// The longest output line kept; the rest of a longer line is dropped from the output, though
// screened all the same.
inline constexpr std::size_t kMaxOutputLine = 64 * 1024;

// POSIX shell-like splitting (quotes and backslashes, no expansions); std::nullopt for an unclosed
// quote or a trailing lone backslash.
std::optional<std::vector<std::string>> split_command_words(std::string_view command);

class RunSession {
 public:
  // Reads the hosts part of the saved policy `policy_name` (a run without a policy for none or
  // an empty name); a policy that has no file of its own, or whose file cannot be read, makes
  // start() refuse the run.
  RunSession(PanelServices services, std::string command, std::optional<std::string> policy_name, std::string mode);
  // A run of the saved policy `policy_name`, whose hosts part was read already.
  RunSession(PanelServices services, std::string command, std::string policy_name, PolicyHosts policy_hosts,
             std::string mode);
  // Kills the child's process group and every process of the run, reaps them, joins the reader.
  ~RunSession();
  RunSession(const RunSession&) = delete;
  RunSession& operator=(const RunSession&) = delete;

  // Splits, screens and launches the command; the outcome shows in the status and the lines.
  void start();

  // Each answers whether it acted.
  bool freeze();
  bool resume();
  bool kill();

  // Settles the violation record at `index` (its place in the snapshot's list, 0 for the first),
  // its repeats with it, or the newest unresolved record when none is given, and lets its host
  // through from then on. std::nullopt when `index` names no record; true otherwise.
  std::optional<bool> allow_once(std::optional<std::uint64_t> index = std::nullopt);
  // The same, also recording the host in the saved policy file.
  std::optional<bool> allow_always(std::optional<std::uint64_t> index = std::nullopt);

  // The snapshot: "command", "policy", "mode", "status", "elapsed", "output" (the last 100 lines),
  // "violations", "unresolved_violations", "exit_code", "total_violations", "output_total",
  // "unlisted_violations". A record of "violations" holds "time", "type", "description",
  // "severity", "resolved", "action" and "repeats" (how many more times its host was denied);
  // the violation counts cover every violation, repeats and those of hosts past the kept records
  // included.
  common::Json to_dict() const;

  std::string status() const;
  const PolicyHosts& policy_hosts() const { return policy_hosts_; }
  // The child's process id, or -1 when none was started.
  pid_t pid() const;
  // Waits until the reader has recorded the end of the child (true) or `limit` has passed.
  bool wait_until_ended(std::chrono::milliseconds limit) const;
  // Waits until at least `count` lines were ever added to the output (true) or `limit` has passed.
  bool wait_for_output(std::uint64_t count, std::chrono::milliseconds limit) const;

 private:
  struct ViolationText {
    double time = 0.0;
    std::string type;
    std::string description;
    std::string severity;
    std::string host;  // the host a policy violation names; empty for others
  };
  struct Violation {
    std::shared_ptr<const ViolationText> text;
    bool resolved = false;
    std::string_view action;  // empty: not acted on yet
    std::uint64_t repeats = 0;
  };
  enum class AllowKind { kOnce, kAlways };
  class ProcessHold;
  // The chosen policy as the run takes it: its hosts part, or why the run cannot have it.
  struct RunPolicy {
    std::optional<std::string> name;
    PolicyHosts hosts;
    std::optional<std::string> refusal;
  };
  static RunPolicy load_run_policy(const common::UserPaths& paths, std::optional<std::string> name);
  RunSession(PanelServices services, std::string command, RunPolicy policy, std::string mode);

  std::optional<bool> allow(AllowKind kind, std::optional<std::uint64_t> index);
  void read_output();
  // Reader thread: the lines and hosts of a chunk being read, then the whole chunk recorded in
  // one hold.
  void take_output(std::string_view chunk);
  void take_line(std::string_view raw);
  void take_host(std::string_view host);
  void take_tab_removed_host(std::string_view host);
  void record_host(std::string_view host);
  void record_batch();
  // With the run lock held.
  void append_line(std::string line, bool trim);
  std::string take_spare();
  void add_violation(Violation violation);
  // With the process lock held.
  bool child_ended() const;
  void signal_child(int signal);
  // Stops every process of the run (the child's tree first, then each tree that left it) into
  // frozen_; false when the child itself could not be stopped (then nothing stays stopped).
  bool freeze_run();
  bool resume_run();
  // Kills every process of the run, stopped or not: everything in its cgroup, then the child's
  // group and whatever the process table shows of the run.
  void kill_run();
  void raise_alert(std::string_view action, std::string_view fixed_reason) const;

  PanelServices services_;
  const std::string command_;
  const std::optional<std::string> policy_name_;
  const std::string mode_;
  const double start_time_;
  PolicyHosts policy_hosts_;
  // Why the chosen policy cannot be had: start() then refuses the run.
  const std::optional<std::string> policy_refusal_;
  HostJudge judge_;

  // The run lock.
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;  // a line was added or the end recorded
  std::string status_ = "starting";
  std::deque<std::string> output_;
  std::vector<std::string> spare_lines_;
  std::uint64_t output_total_ = 0;
  std::vector<Violation> violations_;
  // The place in violations_ of each host recorded there.
  std::unordered_map<std::string, std::size_t, TransparentStringHash, std::equal_to<>> recorded_hosts_;
  std::uint64_t unlisted_violations_ = 0;
  // The newest violation, a repeat or one past the kept records too.
  std::shared_ptr<const ViolationText> newest_violation_;
  std::uint64_t total_violations_ = 0;
  std::uint64_t unresolved_violations_ = 0;
  std::optional<int> exit_code_;
  bool ended_ = false;
  HostSet allowed_once_;
  HostSet allowed_always_;

  // The process lock: held by the reader while it pumps the child (so it reaps only then) and by
  // the request thread while it tests and signals the child. Waiting requesters go first.
  std::mutex process_lock_;
  std::condition_variable process_turn_;
  std::atomic<int> process_waiters_{0};
  // The run's own cgroup and its keeper, made before the child starts in it; none where the
  // machine allows none. It goes once the child has been reaped and the run's leftovers stopped,
  // under the process lock.
  std::unique_ptr<proc_control::TreeHold> cgroup_;
  std::optional<common::Subprocess> process_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  // What the operator's freeze stopped, the child first; empty while the run is not frozen, or
  // when the process table could not be read and the child's group alone was stopped.
  std::vector<proc_control::FrozenProcess> frozen_;
  // Reader thread only.
  struct PendingViolation {
    std::size_t after;  // how many of the batch's lines come before it
    std::shared_ptr<ViolationText> text;
  };
  common::LineSplitter splitter_{kMaxOutputLine};
  HostStream hosts_;
  // The same output read as a browser reads an address, its tabs and carriage returns removed: a
  // host found only so is flagged as HostJudge::flags_tab_removed says (a table's
  // "https://allowed.host<TAB>200" line names no host "allowed.host200", while
  // "ht<TAB>tp://evil.com/" and "ht<CR>tp://evil.com/" reach evil.com).
  HostStream tab_removed_hosts_{TabReading::kRemoved};
  std::vector<std::string> batch_;
  std::size_t batch_lines_ = 0;
  std::vector<PendingViolation> batch_violations_;
  // The violations of the line being read, until the line is handed over; once it is (cut at
  // the cap, its end still to come), they go to the batch at once.
  std::vector<std::shared_ptr<ViolationText>> line_violations_;
  bool line_handed_ = false;
  // The last part read ended a line, and whether a CR ended it.
  bool line_ended_ = false;
  bool ended_by_cr_ = false;
  std::jthread reader_;
};

}  // namespace oxlan::panel_host
