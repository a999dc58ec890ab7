#include "darize_run/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "common/withheld_variables.hpp"
#include "proc_info/errors.hpp"
#include "proc_info/process_table.hpp"

namespace oxlan::darize {

namespace {

namespace fs = std::filesystem;

// The drain thread's longest sleep: it also wakes for output and for the end of the child.
constexpr std::chrono::milliseconds kDrainPeriod{250};
// How long after a stop of the tree the agent's end is waited for, and its output read: once the
// run has decided its end, nothing the agent's processes hold (a pipe handed on, a process stuck
// in the kernel) keeps the run from ending.
constexpr std::chrono::milliseconds kOutputAfterStop{2000};

std::chrono::milliseconds to_milliseconds(double seconds) {
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  // Beyond a day a wait is as good as forever for these callers, and stays far from overflow.
  if (seconds > 86400.0) seconds = 86400.0;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

}  // namespace

common::Expected<std::unique_ptr<LaunchedAgent>> LaunchedAgent::start(common::ProcessLauncher& launcher,
                                                                      const std::vector<std::string>& argv,
                                                                      const fs::path& proc_root, AgentInput input,
                                                                      const proc_control::TreeHold* hold,
                                                                      int input_fd) {
  common::ProcessOptions options;
  options.output_cap = kOutputCap;
  if (input == AgentInput::kInherit && input_fd >= 0) {
    options.input_fd = input_fd;
    // Its own terminal is its session's, as a login's is: a prompt that reads /dev/tty reads it.
    options.controlling_terminal = true;
  } else {
    options.inherit_stdin = input == AgentInput::kInherit;
  }
  // Nothing of the agent reaches the terminal the person answers on, or hides in our group.
  options.new_session = true;
  // Nor does the agent outlive this program, however it ends (SIGKILL too): the agent's first
  // process is killed with the thread that starts it, the program's main thread.
  options.parent_death_signal = SIGKILL;
  // The alert channels' and the colony's secrets stay with this program: on the host for the
  // agent, in a container for the engine's client, which passes nothing of them in.
  common::withhold_secrets(options);
  // In the run's cgroup from its first instruction, with all it starts: a hold freezes all of it
  // at once, and its end kills all of it.
  if (hold != nullptr) proc_control::start_inside(*hold, options);
  // Before the agent can lower this program's limits: what a stop needs, and the thread that
  // waits for the agent's end (an agent that leaves this program no thread to make could
  // otherwise end the run with nobody watching it end).
  auto reserved = std::make_unique<proc_control::ReservedStop>(proc_root);
  std::unique_ptr<LaunchedAgent> agent;
  try {
    agent.reset(new LaunchedAgent(argv, proc_root, std::move(reserved)));
  } catch (const std::system_error& error) {
    return common::Error{std::string("cannot start a thread to wait for it: ") + error.what(),
                         common::ProcessStatus::kStartFailed};
  }
  common::Expected<common::Subprocess> child = launcher.start(argv, options);
  if (!child) return child.take_error();
  agent->adopt(std::move(*child));
  return agent;
}

LaunchedAgent::LaunchedAgent(std::vector<std::string> args, fs::path proc_root,
                             std::unique_ptr<proc_control::ReservedStop> reserved)
    : args_(std::move(args)), proc_root_(std::move(proc_root)), reserved_(std::move(reserved)) {
  drainer_ = std::jthread([this](const std::stop_token& stop) { drain(stop); });
}

void LaunchedAgent::adopt(common::Subprocess child) {
  pid_ = child.pid();
  // Taken before the child can have ended (it is not reaped until the drain thread has it).
  if (const auto entry = proc_info::read_proc_stat(proc_root_, pid_)) start_time_ = entry->start_time;
  const std::lock_guard lock(mutex_);
  child_.emplace(std::move(child));
  adopted_.notify_all();
}

LaunchedAgent::~LaunchedAgent() {
  // Nothing of the agent outlives the run (a stop the run made already took what it could).
  if (child_ && !returncode() && !stopping()) kill();
  drainer_.request_stop();
  if (drainer_.joinable()) drainer_.join();
}

bool LaunchedAgent::stopping() const {
  const std::lock_guard lock(mutex_);
  return stopped_at_.has_value();
}

bool LaunchedAgent::output_given_up() const {
  const std::lock_guard lock(mutex_);
  return stopped_at_ && std::chrono::steady_clock::now() >= *stopped_at_ + kOutputAfterStop;
}

void LaunchedAgent::drain(const std::stop_token& stop) {
  // Short of memory, what the agent writes meanwhile is lost; its end is still waited for, and
  // the program is not ended by this thread.
  {
    std::unique_lock lock(mutex_);
    if (!adopted_.wait(lock, stop, [this] { return child_.has_value(); })) return;
  }
  bool ended = false;
  while (!stop.stop_requested() && !output_given_up()) {
    try {
      if (const std::optional<int> status = child_->wait_for(kDrainPeriod)) {
        const std::lock_guard lock(mutex_);
        returncode_ = status;
        ended = true;
        changed_.notify_all();
        break;
      }
    } catch (const std::bad_alloc&) {
      std::this_thread::sleep_for(kDrainPeriod);
    }
  }
  common::ProcessResult result;
  try {
    // Not ended by the time the run gave up on it (killed, it is held in the kernel): what it
    // wrote so far is its output, and its end is no longer waited for here.
    result = ended ? child_->finish() : child_->finish_within(std::chrono::milliseconds(0));
  } catch (const std::bad_alloc&) {
    result = common::ProcessResult{};
  }
  std::optional<std::string> blind = stop_leftovers_unseen();
  const std::lock_guard lock(mutex_);
  blind_end_ = std::move(blind);
  if (!returncode_ && result.exit_code != -1) returncode_ = result.exit_code;
  result_ = std::move(result);
  changed_.notify_all();
}

std::optional<std::string> LaunchedAgent::stop_leftovers_unseen() {
  const int root = ::open(proc_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int error = errno;
  if (root >= 0) {
    ::close(root);
    return std::nullopt;
  }
  if (!proc_info::own_read_failure(error)) return std::nullopt;
  // The runner looked for what the agent left through the same files, and found nothing.
  static_cast<void>(reserved_->stop_everything_below());
  try {
    return "cannot open " + proc_root_.string() + ": " + std::generic_category().message(error);
  } catch (const std::bad_alloc&) {
    return std::string("out of memory");
  }
}

std::optional<std::string> LaunchedAgent::blind_end() const {
  const std::lock_guard lock(mutex_);
  return blind_end_;
}

std::optional<int> LaunchedAgent::poll() {
  return returncode();
}

std::optional<int> LaunchedAgent::returncode() const {
  const std::lock_guard lock(mutex_);
  return returncode_;
}

std::optional<int> LaunchedAgent::wait_for(double seconds) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, to_milliseconds(seconds), [this] { return returncode_.has_value(); });
  return returncode_;
}

std::vector<int> LaunchedAgent::process_roots() {
  std::vector<int> roots;
  for (const pid_t root : child_->process_roots()) roots.push_back(root);
  return roots;
}

common::RootsMet LaunchedAgent::roots_met() {
  return child_->roots_met();
}

std::size_t LaunchedAgent::kill() {
  {
    const std::lock_guard lock(mutex_);
    if (!stopped_at_) stopped_at_ = std::chrono::steady_clock::now();
  }
  // What left the agent's tree (a daemon that forked twice, the children of a killed parent)
  // goes too, before the agent's end would have the runner stop it: the runner knows every
  // process of the run, as each is below one of this program's own children.
  try {
    if (const std::optional<std::size_t> left = child_->stop_everything()) return *left;
  } catch (const std::bad_alloc&) {
  }
  // The tree cannot be read (no descriptor, no memory): everything this program started goes,
  // which in a run is the agent's alone. One that could not even be set aside stops nothing,
  // and nothing can be said to be gone.
  if (!reserved_->ready()) return 1;
  return reserved_->stop_everything_below();
}

std::optional<AgentOutput> LaunchedAgent::collect(double seconds) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, to_milliseconds(seconds), [this] { return result_.has_value(); })) return std::nullopt;
  return AgentOutput{result_->out, result_->err, result_->out_dropped, result_->err_dropped};
}

std::optional<common::ProcessResult> LaunchedAgent::result() const {
  const std::lock_guard lock(mutex_);
  return result_;
}

}  // namespace oxlan::darize
