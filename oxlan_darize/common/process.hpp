#pragma once
// Child processes without a shell: an argument list, posix_spawnp, the child in its own
// process group, pipes drained with a byte cap, and a deadline after which the whole run is
// killed. Outside programs (docker, ss, lsof, python3 ...) are started only through here.
//
// A run ends with nothing of it left running. While any run is active this program is a child
// subreaper (PR_SET_CHILD_SUBREAPER), so the orphans of a run, `setsid` ones included, come
// back to us instead of to init. When the child ends, is killed or times out, the run's
// processes are looked for below the child and below the orphans that came back during the run
// (the kernel's lists of children; a full /proc scan where it keeps none), frozen with SIGSTOP
// so none can fork away, read again until all are seen stopped, killed, counted in
// ProcessResult::leftovers_stopped, and reaped. Processes already on their way out (killed
// with the child's group, or ended by themselves) are reaped but not counted.
//
// Which processes belong to a run. The subreaper setting is process-wide: orphans of every run
// (and of anything else this program started) come back to the same place, so a run must never
// take what is not its own. A process belongs to the run when it is
//   - the child or below it (while the child lives, everything the run started is below it,
//     except orphans that have already come back to us),
//   - in the run's process group (the child leads a group of its own),
//   - an orphan that came back to us (our child, but not one any run started) that started
//     during the run, is not in our own process group, nor in another run's group or session,
//     and no other run that was active when it started is still running or keeps its leftovers,
//   - below such a process, or in a group or session whose leader is such a process.
// A `setsid` orphan carries no mark of the run it came from; when two runs overlap in time it
// is ambiguous until the other run ends, and then it is taken by the one that ends last (both
// left it behind, so either way it is a leftover). A process that moves itself into our own
// process group is never taken (it cannot be told from the host program's own children). A
// child that the host program starts without this runner in a group of its own, while a run is
// active, would look like an orphan of that run: in this program every child comes from here.
//
// Reaping. We reap only processes we are sure are ours: the run's child (waitpid on its pid,
// which no one else may reap), and the run's leftovers we killed, through a pidfd each
// (waitid P_PIDFD), so a pid number reused meanwhile is never reaped by mistake. There is no
// waitpid(-1): another part of the program may wait for its own children, and a blind wait
// would steal their exit statuses. The child's end is first noticed without reaping it
// (waitid WNOWAIT) so that its pid, and its process group number, stay ours while its
// leftovers are stopped.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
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
  std::optional<std::filesystem::path> working_dir;
  // Environment changes on top of ours: set these, remove those.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_unset;
  // false: the child's stdout / stderr go to ours instead of a pipe.
  bool capture_stdout = true;
  bool capture_stderr = true;
  // When the child ends (or is killed), every process it started is stopped too. Only a caller
  // that starts a program in order to leave a daemon behind (a launcher that hands off to a
  // browser) sets this to false.
  bool stop_leftovers = true;
  // true: the child leads a session of its own instead of only a process group: it has no
  // controlling terminal to read or write, and none of its processes can move into our process
  // group (which would hide it among the host program's own). For programs we watch.
  bool new_session = false;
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

  bool started() const { return status != ProcessStatus::kNotFound && status != ProcessStatus::kStartFailed; }
  bool succeeded() const { return status == ProcessStatus::kExited && exit_code == 0; }
};

// Runs argv[0] (looked up on PATH) to its end, or to the deadline.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A running child, for callers that watch it while it runs (poll its pid, read its output).
class Subprocess {
 public:
  // Starts the child; on failure answers std::nullopt with the status (kNotFound or
  // kStartFailed) and a message in `failure`.
  static std::optional<Subprocess> start(const std::vector<std::string>& argv, const ProcessOptions& options,
                                         ProcessResult* failure = nullptr);
  ~Subprocess();  // kills the group if the child still runs, and reaps it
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
  // Signals the child's whole process group.
  void signal_group(int signal);
  void kill_group();
  // Waits for the end (or the deadline), reads what is left, and answers the result record.
  ProcessResult finish();
  const std::string& out() const;
  const std::string& err() const;

 private:
  struct State;
  explicit Subprocess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// shutil.which: the first executable of that name on PATH (or the path itself if it has a slash).
std::optional<std::filesystem::path> which(std::string_view program);

// Signals one process / one process group. Both refuse pid <= 1 and this program's own pid
// (answer false) so a bad number can never stop the whole session or ourselves.
bool send_signal(pid_t pid, int signal);
bool send_group_signal(pid_t process_group, int signal);
bool process_alive(pid_t pid);

}  // namespace oxlan::common
