#include "proc_control/interrupt_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include "common/py_format.hpp"
#include "common/signal_mask.hpp"
#include "proc_info/proc_files.hpp"

namespace oxlan::proc_control {

namespace {

// How often the watching thread takes the signals that came in.
constexpr std::chrono::milliseconds kWatchTick{50};
// ... and how often while SIGCONTs come in (until kWatchfulFor after the last one). A SIGCONT
// that followed no stop finds a gap as long as the watching thread slept since its last round,
// which a stop's gap cannot be told from: the shorter its sleep, the shorter the stops that are
// told apart, at the cost of a round every tick while it lasts.
constexpr std::chrono::milliseconds kWatchfulTick{2};
constexpr std::chrono::seconds kWatchfulFor{10};
// Past any thread's account since boot (about 146 years of nanoseconds).
constexpr std::uint64_t kMostNanoseconds = std::uint64_t{1} << 62;
// A pause notices a stop request within this many seconds.
constexpr double kPauseStepSeconds = 0.05;

// What the handler shares with the watch that installed it (one at a time).
std::atomic<bool> handler_in_use{false};
std::atomic<int> handled_signal{0};  // the first one another process sent
std::atomic<InterruptWatch::FaultStop> watch_fault_stop{nullptr};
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

bool job_control(int signal) {
  return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

// Whether a stop signal comes from this program's own terminal: the kernel's (Ctrl+Z, a read
// from the terminal in the background), which no process can send in its name, or this
// program's own (which holds a question it cannot read in the background).
bool from_own_terminal(const siginfo_t& info) {
  if (info.si_code == SI_KERNEL) return true;
  return (info.si_code == SI_USER || info.si_code == SI_TKILL) && info.si_pid == ::getpid();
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
    if (const InterruptWatch::FaultStop stop = watch_fault_stop.load()) stop();
  }
  // Ended as the signal says: the earlier handling, once more (blocked here, so taken as we
  // return), or the faulting instruction again.
  ::sigaction(signal, &earlier_handling[signal], nullptr);
  if (!faulting_instruction(signal, info)) ::raise(signal);
  errno = saved_errno;
}

// Takes a signal of `set` that is pending, without waiting; answers it (with what `info` says of
// it), or 0 when none is.
int take_signal(const sigset_t& set, siginfo_t* info = nullptr) {
  const timespec none{0, 0};
  for (;;) {
    const int taken = ::sigtimedwait(&set, info, &none);
    if (taken > 0) return taken;
    if (errno != EINTR) return 0;
  }
}

}  // namespace

InterruptWatch::InterruptWatch(const std::vector<int>& signals, FaultStop on_fault, ResumeCheck resume)
    : resume_(std::move(resume)) {
  sigemptyset(&watched_);
  for (const int signal : signals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    const bool with_handler =
        (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    const bool ignored = !with_handler && current.sa_handler == SIG_IGN;
    if (needs_handler(signal)) {
      const bool taken = (!with_handler && !ignored) || (raised_by_a_write(signal) && ignored) ||
                         (with_handler && !raised_by_a_write(signal));
      if (taken) handled_.emplace_back(signal, current);
      continue;
    }
    if (with_handler || ignored) continue;
    sigaddset(&watched_, signal);
    active_ = true;
    job_control_ = job_control_ || job_control(signal);
  }
  // A resume that follows no stop of the program's own follows a stop it could not take.
  if (struct sigaction current{}; job_control_ && ::sigaction(SIGCONT, nullptr, &current) == 0 &&
                                  (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
    sigaddset(&watched_, SIGCONT);
  }
  bool free = false;
  if (!handled_.empty() && !handler_in_use.compare_exchange_strong(free, true)) handled_.clear();
  if (!handled_.empty()) {
    handler_owner = ::getpid();
    handled_signal.store(0);
    watch_fault_stop.store(on_fault);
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
  common::change_signal_mask(SIG_BLOCK, watched_, &old_mask_);
  ran_ = stamp();
  napping_.store(kWatchTick.count());
  // The signals are taken a tick at a time, never while another round may hold one it has not
  // acted on: settle() can then take whatever has come in.
  watcher_ = std::jthread([this](std::stop_token stop) {
    if (resume_.proc_root) {
      const std::filesystem::path account = *resume_.proc_root / "thread-self" / "schedstat";
      account_.store(::open(account.c_str(), O_RDONLY | O_CLOEXEC));
    }
    // Told of a signal as it comes, without taking it: only a round takes signals.
    const int arrivals = ::signalfd(-1, &watched_, SFD_CLOEXEC | SFD_NONBLOCK);
    while (!stop.stop_requested()) {
      const std::chrono::milliseconds tick =
          std::chrono::steady_clock::now().time_since_epoch().count() < watchful_until_.load() ? kWatchfulTick
                                                                                               : kWatchTick;
      // Before the sleep: a gap measured from the last round is told by the tick it slept.
      napping_.store(tick.count());
      if (arrivals >= 0) {
        pollfd arrival{arrivals, POLLIN, 0};
        ::poll(&arrival, 1, static_cast<int>(tick.count()));
      } else {
        std::unique_lock lock(nap_);
        woken_.wait_for(lock, stop, tick, [] { return false; });
      }
      round();
    }
    if (arrivals >= 0) ::close(arrivals);
  });
}

InterruptWatch::~InterruptWatch() {
  if (!active_) return;
  watcher_.request_stop();
  watcher_.join();
  if (const int account = account_.exchange(-1); account >= 0) ::close(account);
  // One that came in after the watcher stopped would end the program once unblocked.
  while (const int signal = take_signal(watched_)) take(signal);
  if (!handled_.empty()) {
    for (const auto& [signal, earlier] : handled_) ::sigaction(signal, &earlier, nullptr);
    take_handled();
    watch_fault_stop.store(nullptr);
    if (own_alternate_stack_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    handler_in_use.store(false);
  }
  common::change_signal_mask(SIG_SETMASK, old_mask_, nullptr);
}

void InterruptWatch::settle() {
  if (active_) round();
}

void InterruptWatch::round() {
  const std::lock_guard lock(rounds_);
  // Before the signals are looked for: a stop that comes while they are is measured from here.
  Stamp began = stamp();
  for (;;) {
    siginfo_t info{};
    const int signal = take_signal(watched_, &info);
    if (signal == 0) break;
    if (signal == SIGCONT) {
      resumed();
    } else if (job_control(signal) && from_own_terminal(info)) {
      stop_at_terminal(signal);
      // The terminal's stop is no gap: a resume after it is measured from its end.
      ran_ = began = stamp();
    } else {
      take(signal);
    }
  }
  take_handled();
  ran_ = began;
}

InterruptWatch::Stamp InterruptWatch::stamp() const {
  Stamp now{std::chrono::steady_clock::now(), std::nullopt, std::nullopt, nullptr, {}};
  if ((now.account = held_.load()) != nullptr) now.held = now.account->now();
  const int account = account_.load();
  char text[128];
  const ssize_t got = account < 0 ? -1 : ::pread(account, text, sizeof text, 0);
  if (got <= 0) return now;
  const std::optional<proc_info::ScheduledTime> time =
      proc_info::parse_schedstat(std::string_view(text, static_cast<std::size_t>(got)));
  // Nanoseconds since boot, far below what a difference could overflow.
  if (time && time->running_ns <= kMostNanoseconds && time->waiting_ns <= kMostNanoseconds) {
    now.running = std::chrono::nanoseconds(static_cast<std::int64_t>(time->running_ns));
    now.waiting = std::chrono::nanoseconds(static_cast<std::int64_t>(time->waiting_ns));
  }
  return now;
}

void InterruptWatch::resumed() {
  // Every thread of a stopped program is held, and a held thread neither runs nor waits for a
  // processor: what the kernel counts of neither since the last look holds the watching
  // thread's whole stop, while a SIGCONT that followed none finds no more of it than a round's
  // tick. A thread that waits for a processor has not yet stopped, though the others may have:
  // only as much of that wait as a busy machine's delay is left out of the gap, so that a
  // stop cannot hide behind a watching thread kept from running.
  const Stamp now = stamp();
  std::chrono::duration<double> gap = now.at - ran_.at;
  if (now.running && ran_.running && *now.running >= *ran_.running && *now.waiting >= *ran_.waiting) {
    const std::chrono::duration<double> waited = *now.waiting - *ran_.waiting;
    gap -= *now.running - *ran_.running;
    gap -= std::min(waited, std::chrono::duration<double>(resume_.look_seconds / 2));
  }
  // While the agent was held it did nothing this program could have missed.
  if (now.account != nullptr && now.account == ran_.account) {
    gap -= std::chrono::duration<double>(std::max(now.held.held - ran_.held.held, 0.0));
  }
  // SIGCONTs come in: the next ticks are short, so that the next stops, however short, are
  // told from SIGCONTs that followed none.
  watchful_until_.store((now.at + kWatchfulFor).time_since_epoch().count());
  // A gap no longer than a SIGCONT that followed no stop may find is none: the watching thread
  // slept up to a tick since the last round, and a busy machine may have woken it late (what the
  // kernel counts of that wait is left out already). Never more than a look: a longer gap is
  // always a stop.
  const std::chrono::duration<double> no_stop = 2 * std::chrono::milliseconds(napping_.load());
  const std::chrono::duration<double> look(resume_.look_seconds);
  if (gap <= std::min(no_stop, look)) return;
  // Stops add up over the watch's whole life: one no longer than a look is forgiven, as a busy
  // machine's own delay could be, but an agent that stops this program again and again, briefly
  // each time, blinds it as surely as with one long stop (a file held open only while this
  // program is stopped is never seen), and that is never forgiven.
  blind_ += gap;
  if (blind_ > look) {
    take(SIGSTOP, std::string(kWatchStopped) + common::format_fixed(blind_.count(), 1) + " s");
  }
}

void InterruptWatch::take(int signal) {
  take(signal, std::string());
}

void InterruptWatch::take(int signal, std::string why) {
  {
    const std::lock_guard lock(mutex_);
    if (signal_.load() == 0) {
      why_ = std::move(why);
      signal_.store(signal);
    }
    wake();
  }
  interrupted_.request_stop();
}

void InterruptWatch::wake_on_each(int fd) {
  const std::lock_guard lock(mutex_);
  wake_ = fd;
  if (signal_.load() != 0) wake();
}

void InterruptWatch::wake() {
  if (wake_ < 0) return;
  // A pipe already full wakes its reader as well.
  const char taken = 1;
  while (::write(wake_, &taken, 1) < 0 && errno == EINTR) {
  }
}

std::string InterruptWatch::why() const {
  const std::lock_guard lock(mutex_);
  return why_;
}

void InterruptWatch::hold_while_stopped(std::function<common::Expected<void>()> hold, std::function<void()> release) {
  const std::lock_guard lock(hooks_);
  hold_ = std::move(hold);
  release_ = std::move(release);
}

void InterruptWatch::count_held(const HeldTime* held) {
  // Under the rounds' lock: a round never measures a gap from an account that changed meanwhile.
  const std::lock_guard lock(rounds_);
  held_.store(held);
  ran_ = stamp();
}

void InterruptWatch::stop_at_terminal(int signal) {
  // Whoever sets the hooks waits for the stop to end.
  const std::lock_guard lock(hooks_);
  if (interrupted()) return;  // the run is ending: nothing to hold
  if (hold_) {
    if (const common::Expected<void> held = hold_(); !held) {
      // Stopped with what it started running on, this program could not vouch for it.
      if (release_) release_();
      take(signal, std::string(kFreezeFailed) + held.error());
      return;
    }
  }
  // The stop the terminal asked for, as it asked: taken by this thread alone, it stops the whole
  // program (unless its process group has no shell left to resume it).
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  common::change_signal_mask(SIG_UNBLOCK, one, nullptr);
  ::raise(signal);
  common::change_signal_mask(SIG_BLOCK, one, nullptr);
  // The resume of this stop is no gap.
  sigset_t resume;
  sigemptyset(&resume);
  sigaddset(&resume, SIGCONT);
  static_cast<void>(take_signal(resume));
  if (release_) release_();
}

void InterruptWatch::take_handled() {
  if (const int signal = handled_signal.exchange(0)) take(signal);
}

namespace {

HoldMeans hold_means(const common::Context& context) {
#ifdef OXLAN_TEST_ENDPOINTS
  // Test builds only: the means a whole-program test asks for, where the machine offers more.
  if (const auto word = context.environment.get("OXLAN_TEST_HOLD")) {
    if (const auto means = hold_means_from(*word)) return *means;
  }
#else
  static_cast<void>(context);
#endif
  return HoldMeans::kAny;
}

}  // namespace

RunHold::RunHold(InterruptWatch& watch, const common::Context& context)
    : watch_(watch),
      hold_(make_tree_hold(hold_means(context), context.proc_root)),
      own_(*hold_, context.proc_root),
      held_time_(context.clock) {
  // Counted as held once it holds, and no more before anything runs again.
  watch_.hold_while_stopped(
      [this] {
        common::Expected<void> held = own_.hold();
        if (held) {
          held_time_.held(true);
          stop_counted_ = true;
        }
        return held;
      },
      [this] {
        if (stop_counted_) held_time_.held(false);
        stop_counted_ = false;
        own_.release();
      });
  watch_.count_held(&held_time_);
}

RunHold::~RunHold() {
  watch_.count_held(nullptr);
  watch_.hold_while_stopped({}, {});
}

std::vector<int> terminating_signals() {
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

std::vector<int> ending_signals() {
  std::vector<int> signals = terminating_signals();
  signals.insert(signals.end(), {SIGTSTP, SIGTTIN, SIGTTOU});
  return signals;
}

std::string signal_name(int number) {
#ifdef __linux__
  if (const char* name = ::sigabbrev_np(number)) return std::string("SIG") + name;
  if (number >= SIGRTMIN && number <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(number - SIGRTMIN);
#endif
  return "signal " + std::to_string(number);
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

}  // namespace oxlan::proc_control
