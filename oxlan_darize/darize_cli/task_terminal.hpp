#pragma once
// The terminal a run's task reads (the agent of `darize run`, the task of the engine road). A task
// runs in a session of its own, which this program's terminal is not the controlling terminal of:
// handed that terminal itself, it would read it as no job of that terminal does, in the
// background too (`oxlan darize run ... &`), and take the lines typed for the shell; and the modes
// it set there (echo off for a password) would stay set once it was stopped.
//
// So a task is handed a pseudo-terminal of its own instead, set up as this program's terminal was
// when the run took it, which becomes its session's controlling terminal (its /dev/tty, read by
// password prompts) with its group in the foreground; what it writes still goes to the run through
// pipes. What is typed at this program's terminal is passed on to it, read only while this
// program is in its terminal's foreground process group: in the background the lines typed stay
// for the shell, and a task's read waits until this program is brought back (`fg`).
// Nothing is read for the task while its terminal still holds input it has not read, so no more
// than a line is taken ahead of it. The end of input (Ctrl+D) is passed on as such.
//
// The size of this program's terminal is carried to the task's while this program is in the
// foreground: a change reaches the task's foreground group as SIGWINCH, as at any terminal.
//
// The input modes the task sets on its terminal (echo, line editing, the control characters) are
// set on this program's terminal too while this program is in the foreground, so that a password
// typed for it is not shown; the end of the run, however it ended (a time-out, Ctrl+C, a kill),
// puts back the modes it found there, unless they have been set otherwise since (by the shell,
// say).
//
// A standard input that is not this program's controlling terminal (a pipe, a file, a terminal of
// no session of ours) is handed on as it is; a terminal's modes the task changed are put back at
// the end. So is this program's terminal where no pseudo-terminal can be had, its modes put back
// only in the foreground (in the background they are the shell's).

#include <termios.h>

#include <cstddef>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace oxlan::darize {

class TaskTerminal {
 public:
  // `terminal`: this program's standard input. Nothing is done before input() is asked.
  explicit TaskTerminal(int terminal);
  ~TaskTerminal();
  TaskTerminal(const TaskTerminal&) = delete;
  TaskTerminal& operator=(const TaskTerminal&) = delete;

  // The descriptor a task reads in place of this program's standard input, set up on the first
  // call; -1: that input itself. Ask it on the thread the run's signals are blocked on: what
  // passes the input on starts then.
  int input();
  // Ends the passing on and puts the terminal's modes back; once, the destructor included.
  void finish();

 private:
  bool own_terminal(const termios& found);
  void pass_on(const std::stop_token& stop);
  // Where what is typed at this program's terminal is read.
  int typed_at() const;
  bool in_foreground() const;
  // Whether the task's terminal holds nothing it has not read.
  bool task_read_all() const;
  void carry_modes();
  void carry_size();
  void hand_over(const char* bytes, std::size_t size, const std::stop_token& stop);
  void hand_over_end(const std::stop_token& stop);
  void put_back();
  void close_all();

  int terminal_;
  bool asked_ = false;
  bool finished_ = false;
  // The modes found when the run took the terminal (a terminal handed on as it is).
  std::optional<termios> found_;
  bool controlling_ = false;  // this program's controlling terminal
  bool passing_ = false;      // a pseudo-terminal of the task's own, its input passed on
  // The pseudo-terminal: what this program writes, and what the task reads.
  int master_ = -1;
  int task_side_ = -1;
  // This program's terminal again, read without waiting (-1: none could be had), and what wakes
  // the passing on to end.
  int reader_ = -1;
  int wake_[2] = {-1, -1};
  // The task's terminal as set up, against which its own changes are told.
  termios task_start_{};
  // The modes the passing on last set on this program's terminal, and those it set them over.
  std::optional<termios> applied_;
  termios base_{};
  std::optional<std::pair<unsigned short, unsigned short>> size_;
  std::jthread passer_;
};

}  // namespace oxlan::darize
