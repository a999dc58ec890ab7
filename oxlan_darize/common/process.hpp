#pragma once
// What a caller says about a child process it wants started, and what it gets back: the
// options, the result record of a whole run, and the handle of a child that is watched while
// it runs. Children are started through the context's ProcessLauncher (common/context.hpp);
// the real launcher lives above this library.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxlan::common {

struct ProcessOptions {
  // When passed, the child's whole process group gets SIGKILL and the result is kTimedOut.
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes kept per stream; the rest is read and dropped so the child never blocks on a full pipe.
  std::size_t output_cap = 8u << 20;
  // Written to the child's standard input, which is then closed; without it stdin is /dev/null
  // (or ours, with inherit_stdin).
  std::optional<std::string> input;
  // true (and no `input`): the child reads our own standard input, whatever it is (a pipe, a
  // file, the terminal). Our other descriptors never reach the child either way.
  bool inherit_stdin = false;
  // Set (and no `input`): this descriptor of the caller's (the reading end of a pipe it writes to
  // while the child runs) becomes the child's standard input; the caller closes its own copy
  // once the child has started.
  std::optional<int> input_fd;
  std::optional<std::filesystem::path> working_dir;
  // Environment changes on top of ours: set these, remove those.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_unset;
  // false: the child's stdout / stderr go to ours instead of a pipe.
  bool capture_stdout = true;
  bool capture_stderr = true;
  // true (with capture_stdout): the child's standard error goes into its standard-output pipe,
  // in the order the child wrote them; err() stays empty.
  bool merge_stderr = false;
  // When set (with capture_stdout), every chunk read from the child's standard output is handed
  // here as it is read, during poll(), wait_for(), wait() and finish(), on the calling thread,
  // and none of it is kept in out() (so output_cap does not apply to it). The chunks are raw
  // bytes, cut anywhere: common::LineSplitter turns them into lines.
  std::function<void(std::string_view)> on_output;
  // When the child ends (or is killed), every process it started is stopped too. Only a caller
  // that starts a program in order to leave a daemon behind (a launcher that hands off to a
  // browser) sets this to false.
  bool stop_leftovers = true;
  // true (with captured output): the run lasts until the child has ended and its output has
  // closed (every process it started that holds the pipes has ended or closed them), or until
  // the deadline; only then is what is left stopped. Output still open at the deadline makes
  // the result kTimedOut, its exit_code the child's own.
  bool read_until_output_closes = false;
  // true: the child leads a session of its own instead of only a process group: it has no
  // controlling terminal to read or write, and none of its processes can move into our process
  // group (which would hide it among the host program's own). For programs we watch.
  bool new_session = false;
  // true (with new_session): a terminal the child is handed as its standard input (a
  // pseudo-terminal made for it) becomes the session's controlling terminal, with the child's
  // process group in its foreground, as a login's terminal is: /dev/tty opens it, and its size
  // changes reach that group as SIGWINCH. Where it cannot be (no terminal, or one that is
  // another session's), the child starts without one.
  bool controlling_terminal = false;
  // Set: the child gets this signal when the thread that started it ends, the whole program
  // ending included, however it ends (SIGKILL too). Start such a child from the main thread.
  std::optional<int> parent_death_signal;
  // A stop requested here ends the child as the deadline does (its whole process group is
  // killed and the result is kTimedOut: the caller tells the two apart by its own token).
  std::stop_token stop{};
  // Set: a descriptor of the folder of a cgroup made for the run (its caller's, open while the
  // child runs): the child starts inside it, and so does everything it starts, unless moved
  // out; at the run's end everything in it is killed at once (cgroup v2's cgroup.kill) before
  // the rest of the run is looked for. A child that cannot be started inside starts outside.
  std::optional<int> cgroup;
  // Set (with `cgroup`): a descriptor of the folder of a cgroup of another hierarchy made for the
  // run (the v1 memory controller's, which counts its memory), which the child joins as well
  // before its program runs; one it cannot join leaves it where it was in that hierarchy.
  std::optional<int> memory_cgroup;
};

enum class ProcessStatus {
  kExited,       // exit_code holds the exit status
  kSignaled,     // exit_code holds minus the signal number
  kTimedOut,     // killed at the deadline; exit_code as for kSignaled
  kNotFound,     // the program is not on PATH / does not exist
  kStartFailed,  // anything else that kept it from starting (error says what)
};

struct ProcessResult {
  ProcessStatus status = ProcessStatus::kStartFailed;
  int exit_code = -1;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  // Bytes read past the cap and dropped, per stream.
  std::size_t out_dropped = 0;
  std::size_t err_dropped = 0;
  std::string error;
  double elapsed_seconds = 0.0;
  // Processes of the run that were still running when the child ended (or, at the deadline,
  // besides the child) and had to be stopped.
  int leftovers_stopped = 0;
  // Processes of the run that may still run after its end: not ours to signal, or not ended
  // within moments of their kill.
  int leftovers_running = 0;

  bool started() const { return status != ProcessStatus::kNotFound && status != ProcessStatus::kStartFailed; }
  bool succeeded() const { return status == ProcessStatus::kExited && exit_code == 0; }
};

// How many processes of a run have left its trees, come back to the launcher (an orphan: a
// daemon that forked twice, a child of a process that ended) and ended before the launcher first
// met them, since the run started, each counted once; `last` is the latest of them. (One that
// still runs when met is the caller's to judge: a hold, say, holds it or does not.)
struct RootsMet {
  std::uint64_t count = 0;
  pid_t last = 0;
};

// A started child as its launcher runs it; Subprocess is the handle callers hold.
class RunningProcess {
 public:
  virtual ~RunningProcess() = default;
  virtual pid_t pid() const = 0;
  virtual std::optional<int> poll() = 0;
  virtual std::optional<int> wait_for(std::chrono::milliseconds limit) = 0;
  virtual int wait() = 0;
  virtual std::vector<pid_t> process_roots() const = 0;
  // Counted as process_roots() meets them; none where the launcher does not follow them.
  virtual RootsMet roots_met() const { return {}; }
  virtual std::optional<std::size_t> stop_everything() = 0;
  virtual void signal_group(int signal) = 0;
  virtual ProcessResult finish() = 0;
  virtual ProcessResult finish_within(std::chrono::milliseconds limit) = 0;
  virtual const std::string& out() const = 0;
  virtual const std::string& err() const = 0;
};

// A running child, for callers that watch it while it runs (poll its pid, read its output).
// Move-only; destroying it kills the child's group if the child still runs, and reaps it.
class Subprocess {
 public:
  explicit Subprocess(std::unique_ptr<RunningProcess> process);
  ~Subprocess();
  Subprocess(Subprocess&&) noexcept;
  Subprocess& operator=(Subprocess&&) noexcept;

  pid_t pid() const;
  // Non-blocking: drains the pipes and answers the exit code (or minus the signal) once ended.
  std::optional<int> poll();
  // Waits up to `limit` (draining the pipes meanwhile); std::nullopt when still running.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  int wait();
  // The roots of the run's process trees while it runs: the child, then every process of the
  // run that has left the child's tree and come back to us (an orphan, say a daemon that forked
  // twice), each with everything below it. Empty once the child is reaped.
  std::vector<pid_t> process_roots() const;
  // The processes that left the run's trees so far, as process_roots() met them.
  RootsMet roots_met() const;
  // Ends every process of the run now, the child included (killed, not reaped: wait for it as
  // before), however it left the child's tree; answers how many of them may still run (not ours
  // to signal, or not ended within moments of their kill), nothing when they could not be read.
  std::optional<std::size_t> stop_everything();
  // Signals the child's whole process group.
  void signal_group(int signal);
  void kill_group();
  // Waits for the end (or the deadline), reads what is left, and answers the result record.
  ProcessResult finish();
  // The same, waiting no longer than `limit` for the end: a child that has not ended by then is
  // left as it is (the caller has stopped it, or will), and the record holds what it wrote so
  // far, with an exit code of -1.
  ProcessResult finish_within(std::chrono::milliseconds limit);
  const std::string& out() const;
  const std::string& err() const;

 private:
  std::unique_ptr<RunningProcess> process_;
};

}  // namespace oxlan::common
