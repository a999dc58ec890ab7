/*
 * Forwards each call on a child's handle to the RunningProcess it owns. A handle that was moved
 * from, or built from a null pointer, owns none; the calls then give a neutral answer instead of
 * dereferencing null.
 */
#include "common/process.hpp"

#include <signal.h>

namespace oxlan::common {

Subprocess::Subprocess(std::unique_ptr<RunningProcess> process) : process_(std::move(process)) {}
Subprocess::~Subprocess() = default;
Subprocess::Subprocess(Subprocess&&) noexcept = default;
Subprocess& Subprocess::operator=(Subprocess&&) noexcept = default;

pid_t Subprocess::pid() const {
  return process_ ? process_->pid() : -1;
}

std::optional<int> Subprocess::poll() {
  return process_ ? process_->poll() : std::nullopt;
}

std::optional<int> Subprocess::wait_for(std::chrono::milliseconds limit) {
  return process_ ? process_->wait_for(limit) : std::nullopt;
}

int Subprocess::wait() {
  return process_ ? process_->wait() : -1;
}

std::vector<pid_t> Subprocess::process_roots() const {
  return process_ ? process_->process_roots() : std::vector<pid_t>{};
}

RootsMet Subprocess::roots_met() const {
  return process_ ? process_->roots_met() : RootsMet{};
}

// Zero says that nothing is left running, which holds for an empty handle; std::nullopt would mean
// that the processes could not be read.
std::optional<std::size_t> Subprocess::stop_everything() {
  return process_ ? process_->stop_everything() : std::optional<std::size_t>{0};
}

void Subprocess::signal_group(int signal) {
  if (process_) process_->signal_group(signal);
}

void Subprocess::kill_group() {
  signal_group(SIGKILL);
}

ProcessResult Subprocess::finish() {
  if (process_) return process_->finish();
  // The status keeps its default, kStartFailed, so started() and succeeded() are both false.
  ProcessResult none;
  none.error = "no process";
  return none;
}

ProcessResult Subprocess::finish_within(std::chrono::milliseconds limit) {
  if (process_) return process_->finish_within(limit);
  ProcessResult none;
  none.error = "no process";
  return none;
}

const std::string& Subprocess::out() const {
  // Static because a reference is returned and must outlive the call.
  static const std::string empty;
  return process_ ? process_->out() : empty;
}

const std::string& Subprocess::err() const {
  static const std::string empty;
  return process_ ? process_->err() : empty;
}

}  // namespace oxlan::common
