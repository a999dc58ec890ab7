#pragma once
// The agent of a monitored run as the runner, the live loop and the stop primitives see it:
// its argument list and process id, a non-blocking end check, a wait that returns as soon as
// it ends, a stop of its whole process tree, and its captured output. LaunchedAgent is the real
// one: a child in its own process group whose output is drained on a thread of its own while
// it runs, so it never blocks on a full pipe, whatever the monitor is doing.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/process.hpp"
#include "proc_control/reserved_stop.hpp"
#include "proc_control/tree_hold.hpp"

namespace oxlan::darize {

// What the agent wrote: the first kOutputCap bytes of each stream, and how much was dropped.
struct AgentOutput {
  std::string out;
  std::string err;
  std::size_t out_dropped = 0;
  std::size_t err_dropped = 0;
};

// Bytes of each output stream that a run keeps.
inline constexpr std::size_t kOutputCap = 1u << 20;

class AgentProcess {
 public:
  virtual ~AgentProcess() = default;
  // The argument list the process was started with.
  virtual const std::vector<std::string>& args() const = 0;
  virtual int pid() const = 0;
  // The process's start time as /proc gives it (clock ticks after boot), which tells it from a
  // later process given the same number; 0 when unknown.
  virtual std::uint64_t start_time() const { return 0; }
  // The roots of the agent's process trees while it runs: its own pid, then every process it
  // started that has left its tree (an orphan that came back to this program, say a daemon that
  // forked twice), each with everything below it.
  virtual std::vector<int> process_roots() { return {pid()}; }
  // How many processes left the agent's trees so far, as process_roots() met them (each once,
  // ended or not), and the latest of them.
  virtual common::RootsMet roots_met() { return {}; }
  // The exit status once the process has ended (minus the signal number for a signal), else
  // nothing. Never blocks.
  virtual std::optional<int> poll() = 0;
  // Waits up to `seconds` for the end; answers poll() afterwards.
  virtual std::optional<int> wait_for(double seconds) = 0;
  // The status that the last end check saw.
  virtual std::optional<int> returncode() const = 0;
  // Ends the process and every process it started; answers how many of them are still alive
  // afterwards (0: nothing of the tree is left).
  virtual std::size_t kill() = 0;
  // Waits up to `seconds` for the process and for the end of its output; nothing when the
  // limit passes first.
  virtual std::optional<AgentOutput> collect(double seconds) = 0;
};

// Where a started agent's standard input comes from.
enum class AgentInput {
  kNone,     // /dev/null
  kInherit,  // this program's own standard input, whatever it is (a pipe, a file, the terminal)
};

// A started agent.
class LaunchedAgent final : public AgentProcess {
 public:
  // Starts `argv` through `launcher`: standard input as `input` says, no descriptor above 2,
  // both outputs on pipes capped at kOutputCap bytes each, in a session of its own, killed when
  // the calling thread ends (call it from the program's main thread), inside the cgroups of
  // `hold` where it has them (proc_control/tree_hold.hpp); with
  // kInherit, reading `input_fd` in place of this program's standard input when it is set (a
  // terminal of the agent's own, which this program stays the reader of, and which becomes the
  // controlling terminal of the agent's session: -1, that input). A
  // failure's error_code() is the common::ProcessStatus (kNotFound or kStartFailed). What a stop
  // needs when the processes can no longer be read is set aside first
  // (proc_control/reserved_stop.hpp).
  static common::Expected<std::unique_ptr<LaunchedAgent>> start(
      common::ProcessLauncher& launcher, const std::vector<std::string>& argv, const std::filesystem::path& proc_root,
      AgentInput input = AgentInput::kNone, const proc_control::TreeHold* hold = nullptr, int input_fd = -1);
  ~LaunchedAgent() override;
  LaunchedAgent(const LaunchedAgent&) = delete;
  LaunchedAgent& operator=(const LaunchedAgent&) = delete;

  const std::vector<std::string>& args() const override { return args_; }
  int pid() const override { return pid_; }
  std::uint64_t start_time() const override { return start_time_; }
  std::vector<int> process_roots() override;
  common::RootsMet roots_met() override;
  std::optional<int> poll() override;
  std::optional<int> wait_for(double seconds) override;
  std::optional<int> returncode() const override;
  // Where the tree cannot be read (no descriptor or no memory left to this program), everything
  // this program started is stopped by the reserved stop instead.
  std::size_t kill() override;
  std::optional<AgentOutput> collect(double seconds) override;

  // The runner's record of the whole run, once the output has ended (also how many leftover
  // processes the runner had to stop).
  std::optional<common::ProcessResult> result() const;
  // Why what the agent left at its end could not be looked for, once the output has ended: this
  // program could no longer read its processes, and the reserved stop took everything it had
  // started instead. None when it could.
  std::optional<std::string> blind_end() const;

 private:
  // Makes the drain thread, which waits for the child `adopt` then hands it.
  LaunchedAgent(std::vector<std::string> args, std::filesystem::path proc_root,
                std::unique_ptr<proc_control::ReservedStop> reserved);
  void adopt(common::Subprocess child);
  void drain(const std::stop_token& stop);
  // Whether the run has stopped the agent's tree (kill()), and whether its end and output have
  // been waited for as long as they are after that.
  bool stopping() const;
  bool output_given_up() const;
  // After the runner's own look for leftovers at the end: none when the processes can be read.
  std::optional<std::string> stop_leftovers_unseen();

  std::vector<std::string> args_;
  pid_t pid_ = 0;
  std::uint64_t start_time_ = 0;
  std::filesystem::path proc_root_;
  std::unique_ptr<proc_control::ReservedStop> reserved_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int> returncode_;
  std::optional<std::chrono::steady_clock::time_point> stopped_at_;  // the first kill()
  std::optional<common::ProcessResult> result_;
  std::optional<std::string> blind_end_;
  std::condition_variable_any adopted_;
  // Set once, before start() returns, and used only by the drain thread after that (also for
  // its process roots, which the child's record keeps under a lock of its own).
  std::optional<common::Subprocess> child_;
  std::jthread drainer_;
};

}  // namespace oxlan::darize
