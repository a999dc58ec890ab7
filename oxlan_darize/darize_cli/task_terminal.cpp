#include "darize_cli/task_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/signal_mask.hpp"

namespace oxlan::darize {

namespace {

// How often the passing on looks at the foreground and at the task's modes.
constexpr std::chrono::milliseconds kTick{50};
// A line of a terminal's line editing, and then some.
constexpr std::size_t kChunk = 4096;

bool same_input_modes(const termios& one, const termios& other) {
  if (one.c_iflag != other.c_iflag || one.c_lflag != other.c_lflag) return false;
  for (std::size_t i = 0; i < NCCS; ++i) {
    if (one.c_cc[i] != other.c_cc[i]) return false;
  }
  return true;
}

// `base` with what `now` changed of `start`: the input and local flags that differ, and the
// control characters; the output and line settings stay `base`'s (the output is this program's).
termios with_changes(const termios& base, const termios& start, const termios& now) {
  termios wanted = base;
  const tcflag_t input = start.c_iflag ^ now.c_iflag;
  wanted.c_iflag = (base.c_iflag & ~input) | (now.c_iflag & input);
  const tcflag_t local = start.c_lflag ^ now.c_lflag;
  wanted.c_lflag = (base.c_lflag & ~local) | (now.c_lflag & local);
  // How many characters a read waits for, and how long, are the task's terminal's own: this
  // program's reads take what there is.
  for (std::size_t i = 0; i < NCCS; ++i) {
    if (i != VMIN && i != VTIME && start.c_cc[i] != now.c_cc[i]) wanted.c_cc[i] = now.c_cc[i];
  }
  return wanted;
}

// `current` with the input modes of `modes`.
termios input_modes_of(const termios& current, const termios& modes) {
  termios wanted = current;
  wanted.c_iflag = modes.c_iflag;
  wanted.c_lflag = modes.c_lflag;
  for (std::size_t i = 0; i < NCCS; ++i) wanted.c_cc[i] = modes.c_cc[i];
  return wanted;
}

// `terminal` opened again, not to wait on its reads; -1 when it cannot be.
int reopened(int terminal) {
  char name[128];
  if (::ttyname_r(terminal, name, sizeof name) != 0) return -1;
  const int fd = ::open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat handed {};
  struct stat opened {};
  if (fd >= 0 && ::isatty(fd) == 1 && ::fstat(terminal, &handed) == 0 && ::fstat(fd, &opened) == 0 &&
      handed.st_rdev == opened.st_rdev) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

void close_descriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Whether a line read from a terminal's line editing ended without its line end: cut by the end
// of input (Ctrl+D after some characters), which hands what was typed over as it stands.
bool ended_by_end_of_input(const termios& modes, char last) {
  if (last == '\n') return false;
  for (const int end : {VEOL, VEOL2}) {
    if (modes.c_cc[end] != _POSIX_VDISABLE && static_cast<cc_t>(last) == modes.c_cc[end]) return false;
  }
  return true;
}

}  // namespace

TaskTerminal::TaskTerminal(int terminal) : terminal_(terminal) {}

TaskTerminal::~TaskTerminal() {
  finish();
}

int TaskTerminal::input() {
  if (asked_) return task_side_;
  asked_ = true;
  termios found{};
  if (::isatty(terminal_) != 1 || ::tcgetattr(terminal_, &found) != 0) return -1;
  found_ = found;
  controlling_ = ::tcgetsid(terminal_) == ::getsid(0);
  // A terminal of no session of ours makes no job of this program: nothing to wait for there.
  if (!controlling_) return -1;
  passing_ = own_terminal(found);
  if (passing_) return task_side_;
  close_all();
  return -1;
}

bool TaskTerminal::own_terminal(const termios& found) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name, sizeof name) != 0) {
    return false;
  }
  task_side_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (task_side_ < 0 || ::tcsetattr(task_side_, TCSANOW, &found) != 0 || ::tcgetattr(task_side_, &task_start_) != 0) {
    return false;
  }
  // This program's terminal read on a description of its own, which never waits: the one it was
  // handed is the shell's too, and stays as the shell set it. Where this program may not open its
  // terminal again (another user's), nor may any process of its user: the one handed is read,
  // only for what it holds.
  reader_ = reopened(terminal_);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  const int flags = ::fcntl(master_, F_GETFL);
  if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  carry_size();
  try {
    passer_ = std::jthread([this](const std::stop_token& stop) { pass_on(stop); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

int TaskTerminal::typed_at() const {
  return reader_ >= 0 ? reader_ : terminal_;
}

bool TaskTerminal::in_foreground() const {
  const pid_t foreground = ::tcgetpgrp(terminal_);
  return foreground > 0 && foreground == ::getpgrp();
}

bool TaskTerminal::task_read_all() const {
  int unread = 0;
  return ::ioctl(task_side_, FIONREAD, &unread) == 0 && unread == 0;
}

void TaskTerminal::pass_on(const std::stop_token& stop) {
  // The signals are for the threads that wait for them; a read in the background would fail
  // instead of stopping this program, and is never made.
  sigset_t signals;
  sigfillset(&signals);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&signals, fault);
  common::change_signal_mask(SIG_BLOCK, signals, nullptr);
  char bytes[kChunk];
  bool terminal_open = true;
  bool echoes_open = true;
  while (!stop.stop_requested()) {
    const bool foreground = in_foreground();
    if (foreground) {
      carry_modes();
      carry_size();
    }
    pollfd watched[3];
    nfds_t count = 0;
    watched[count++] = {wake_[0], POLLIN, 0};
    // What the task's terminal echoes goes nowhere: the task's output is read elsewhere.
    const nfds_t echoes = echoes_open ? count++ : 0;
    if (echoes_open) watched[echoes] = {master_, POLLIN, 0};
    const bool reading = foreground && terminal_open && task_read_all();
    const nfds_t typed = reading ? count++ : 0;
    if (reading) watched[typed] = {typed_at(), POLLIN, 0};
    const int ready = ::poll(watched, count, static_cast<int>(kTick.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (watched[0].revents != 0) break;
    if (echoes_open && watched[echoes].revents != 0) {
      const ssize_t got = ::read(master_, bytes, sizeof bytes);
      if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EINTR))) echoes_open = false;
    }
    if (!reading || watched[typed].revents == 0) continue;
    // Moved to the background since it looked: the line stays for the foreground.
    if (!in_foreground()) continue;
    // The terminal as handed waits on a read: it is read only for what it holds (a line, or the
    // end of input, which it counts as nothing).
    int held = 0;
    if (reader_ < 0 && ::ioctl(terminal_, FIONREAD, &held) != 0) continue;
    const ssize_t got =
        ::read(typed_at(), bytes, reader_ < 0 && held > 0 ? std::min<std::size_t>(held, sizeof bytes) : sizeof bytes);
    if (got > 0) {
      hand_over(bytes, static_cast<std::size_t>(got), stop);
    } else if (got == 0) {
      hand_over_end(stop);
    } else if (errno != EAGAIN && errno != EINTR && errno != EIO) {
      terminal_open = false;
    }
    // A terminal hung up reads as ended from now on: its end is passed on once.
    if ((watched[typed].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) terminal_open = false;
  }
}

void TaskTerminal::hand_over(const char* bytes, std::size_t size, const std::stop_token& stop) {
  termios modes{};
  const bool cut = ::tcgetattr(terminal_, &modes) == 0 && (modes.c_lflag & ICANON) != 0 &&
                   ended_by_end_of_input(modes, bytes[size - 1]);
  std::size_t written = 0;
  while (written < size && !stop.stop_requested()) {
    const ssize_t put = ::write(master_, bytes + written, size - written);
    if (put > 0) {
      written += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EINTR) return;
    pollfd room{master_, POLLOUT, 0};
    ::poll(&room, 1, static_cast<int>(kTick.count()));
  }
  if (cut) hand_over_end(stop);
}

void TaskTerminal::hand_over_end(const std::stop_token& stop) {
  // The task's terminal ends its input where its own line editing is on; a task that reads it
  // character by character takes Ctrl+D as the character it is, as at this program's terminal.
  termios task{};
  if (::tcgetattr(master_, &task) != 0 || (task.c_lflag & ICANON) == 0 || task.c_cc[VEOF] == _POSIX_VDISABLE) return;
  const char end = static_cast<char>(task.c_cc[VEOF]);
  while (!stop.stop_requested()) {
    const ssize_t put = ::write(master_, &end, 1);
    if (put == 1 || (put < 0 && errno != EAGAIN && errno != EINTR)) return;
    pollfd room{master_, POLLOUT, 0};
    ::poll(&room, 1, static_cast<int>(kTick.count()));
  }
}

void TaskTerminal::carry_modes() {
  termios current{};
  termios task{};
  if (::tcgetattr(terminal_, &current) != 0 || ::tcgetattr(master_, &task) != 0) return;
  // Set otherwise since (by the shell while this program was in the background): those are the
  // modes the task's changes go over now, and what its end puts back.
  if (applied_ && !same_input_modes(current, *applied_)) applied_.reset();
  if (!applied_) base_ = current;
  const termios wanted = with_changes(base_, task_start_, task);
  if (same_input_modes(wanted, current)) {
    if (same_input_modes(wanted, base_)) applied_.reset();
    return;
  }
  if (::tcsetattr(terminal_, TCSANOW, &wanted) != 0) return;
  termios now{};
  applied_ = ::tcgetattr(terminal_, &now) == 0 ? now : wanted;
}

void TaskTerminal::carry_size() {
  winsize size{};
  if (::ioctl(terminal_, TIOCGWINSZ, &size) != 0) return;
  const std::pair<unsigned short, unsigned short> seen{size.ws_row, size.ws_col};
  if (size_ == seen) return;
  if (::ioctl(master_, TIOCSWINSZ, &size) == 0) size_ = seen;
}

void TaskTerminal::finish() {
  if (finished_) return;
  finished_ = true;
  if (passer_.joinable()) {
    passer_.request_stop();
    const char end = 1;
    static_cast<void>(::write(wake_[1], &end, 1));
    passer_.join();
  }
  put_back();
  close_all();
}

void TaskTerminal::put_back() {
  termios current{};
  if (!found_ || ::tcgetattr(terminal_, &current) != 0) return;
  if (passing_) {
    // What the passing on set, unless set otherwise since.
    if (!applied_ || !same_input_modes(current, *applied_)) return;
    const termios back = input_modes_of(current, base_);
    static_cast<void>(::tcsetattr(terminal_, TCSANOW, &back));
    return;
  }
  // Handed on as it is: what the task changed. At this program's terminal, only in the
  // foreground: in the background the modes are the shell's.
  if (same_input_modes(current, *found_) || (controlling_ && !in_foreground())) return;
  const termios back = input_modes_of(current, *found_);
  static_cast<void>(::tcsetattr(terminal_, TCSANOW, &back));
}

void TaskTerminal::close_all() {
  close_descriptor(master_);
  close_descriptor(task_side_);
  close_descriptor(reader_);
  close_descriptor(wake_[0]);
  close_descriptor(wake_[1]);
}

}  // namespace oxlan::darize
