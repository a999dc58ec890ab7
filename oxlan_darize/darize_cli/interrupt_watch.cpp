#include "darize_cli/interrupt_watch.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace oxlan::darize {

namespace {

// How often the watching thread looks at its own stop request.
constexpr long kWatchTickNanoseconds = 50'000'000;
// A pause notices a stop request within this many seconds.
constexpr double kPauseStepSeconds = 0.05;

// What the handler shares with the watch that installed it (one at a time).
std::atomic<bool> handler_in_use{false};
std::atomic<int> handled_signal{0};  // the first one another process sent
std::atomic<InterruptWatch::FaultStop> fault_stop{nullptr};
pid_t handler_owner = 0;  // a child between fork and exec runs the handler too, and is not us
struct sigaction earlier_handling[NSIG];
// The stack the handler runs on in the watch's own thread, so that a fault of a thread whose
// stack overflowed still reaches it.
alignas(16) char alternate_stack[1 << 16];

bool needs_handler(int signal) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGSYS:
    case SIGABRT:
    case SIGPIPE:
    case SIGXFSZ:
      return true;
    default:
      return false;
  }
}

bool raised_by_a_write(int signal) {
  return signal == SIGPIPE || signal == SIGXFSZ;
}

// A fault the instruction that raised it raises again when the handler returns.
bool faulting_instruction(int signal, const siginfo_t* info) {
  const bool synchronous = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
  return synchronous && info != nullptr && info->si_code > 0;
}

// Whether another process sent the signal. The kernel's own (a fault) have a positive code,
// which no process may send to another; a signal raised by this program (abort, a write to a
// closed pipe) carries its own pid with a code that no other process may give.
bool sent_by_another(const siginfo_t* info) {
  if (info == nullptr || info->si_code > 0) return false;
  const bool own_code = info->si_code == SI_USER || info->si_code == SI_TKILL;
  return !(own_code && info->si_pid == ::getpid());
}

void on_signal(int signal, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const bool ours = ::getpid() == handler_owner;
  if (ours && sent_by_another(info)) {
    int none = 0;
    handled_signal.compare_exchange_strong(none, signal);
    errno = saved_errno;
    return;
  }
  // Our own write past a limit or to a closed pipe: the write fails, and says so.
  if (ours && raised_by_a_write(signal)) {
    errno = saved_errno;
    return;
  }
  if (ours) {
    if (const InterruptWatch::FaultStop stop = fault_stop.load()) stop();
  }
  // Ended as the signal says: the earlier handling, once more (blocked here, so taken as we
  // return), or the faulting instruction again.
  ::sigaction(signal, &earlier_handling[signal], nullptr);
  if (!faulting_instruction(signal, info)) ::raise(signal);
  errno = saved_errno;
}

// Takes a pending signal of `set` within `nanoseconds`; answers it, or 0 when none came.
int take_signal(const sigset_t& set, long nanoseconds) {
  const timespec wait{0, nanoseconds};
  for (;;) {
    const int taken = ::sigtimedwait(&set, nullptr, &wait);
    if (taken > 0) return taken;
    if (errno != EINTR) return 0;
  }
}

}  // namespace

InterruptWatch::InterruptWatch(const std::vector<int>& signals, FaultStop on_fault) {
  sigemptyset(&watched_);
  for (const int signal : signals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    const bool with_handler =
        (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    const bool ignored = !with_handler && current.sa_handler == SIG_IGN;
    if (needs_handler(signal)) {
      const bool taken =
          (!with_handler && !ignored) || (signal == SIGXFSZ && ignored) || (with_handler && !raised_by_a_write(signal));
      if (taken) handled_.emplace_back(signal, current);
      continue;
    }
    if (with_handler || ignored) continue;
    sigaddset(&watched_, signal);
    active_ = true;
  }
  bool free = false;
  if (!handled_.empty() && !handler_in_use.compare_exchange_strong(free, true)) handled_.clear();
  if (!handled_.empty()) {
    handler_owner = ::getpid();
    handled_signal.store(0);
    fault_stop.store(on_fault);
    for (const auto& [signal, earlier] : handled_) earlier_handling[signal] = earlier;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
      stack_t own{};
      own.ss_sp = alternate_stack;
      own.ss_size = sizeof alternate_stack;
      own_alternate_stack_ = ::sigaltstack(&own, nullptr) == 0;
    }
    struct sigaction handler {};
    handler.sa_sigaction = on_signal;
    handler.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&handler.sa_mask);
    for (const auto& [signal, earlier] : handled_) ::sigaction(signal, &handler, nullptr);
    active_ = true;
  }
  if (!active_) return;
  ::pthread_sigmask(SIG_BLOCK, &watched_, &old_mask_);
  watcher_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (const int signal = take_signal(watched_, kWatchTickNanoseconds)) take(signal);
      take_handled();
    }
  });
}

InterruptWatch::~InterruptWatch() {
  if (!active_) return;
  watcher_.request_stop();
  watcher_.join();
  // One that came in after the watcher stopped would end the program once unblocked.
  while (const int signal = take_signal(watched_, 0)) take(signal);
  if (!handled_.empty()) {
    for (const auto& [signal, earlier] : handled_) ::sigaction(signal, &earlier, nullptr);
    take_handled();
    fault_stop.store(nullptr);
    if (own_alternate_stack_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    handler_in_use.store(false);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void InterruptWatch::take(int signal) {
  int none = 0;
  signal_.compare_exchange_strong(none, signal);
  interrupted_.request_stop();
}

void InterruptWatch::take_handled() {
  if (const int signal = handled_signal.exchange(0)) take(signal);
}

std::vector<int> ending_signals() {
  std::vector<int> signals = {SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF, SIGIO,  SIGXCPU, SIGXFSZ, SIGPIPE, SIGSEGV,
                              SIGBUS,    SIGILL,  SIGFPE, SIGTRAP, SIGSYS,  SIGABRT};
#ifdef __linux__
  signals.push_back(SIGPWR);
  signals.push_back(SIGSTKFLT);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
#endif
  return signals;
}

bool pause_unless_stopped(common::Clock& clock, double seconds, std::stop_token stop) {
  double left = seconds;
  while (left > 0 && !stop.stop_requested()) {
    const double step = left < kPauseStepSeconds ? left : kPauseStepSeconds;
    clock.sleep(step);
    left -= step;
  }
  return !stop.stop_requested();
}

}  // namespace oxlan::darize
