#pragma once
// A descriptor's output (standard output, during a monitored run) taken over, so that whoever
// reads it never holds back the program's own threads: a terminal paused with Ctrl+S, a pager
// left on its first page, a reader that is slow. What the program writes on the descriptor goes
// into a pipe of its own, which one thread empties at once into memory, and another thread writes
// it from there to the real output, waiting for the reader as long as it takes. It all comes out
// whole and in order; what waits is bounded: past the bound, lines are left out between the first
// part still waiting and the latest part, and a line in their place says how many.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace oxlan::darize {

class DetachedOutput {
 public:
  // The line put where `count` lines were left out (with its line feed).
  using LeftOutLine = std::function<std::string(std::size_t count)>;

  // Takes `fd` over, what waits bounded to about `limit` bytes. A descriptor that is not open is
  // left as it is (its writes fail as they would), and so is one that cannot be taken over:
  // failure() then says why.
  DetachedOutput(int fd, LeftOutLine left_out_line, std::size_t limit);
  // finish(), when it was not called.
  ~DetachedOutput();
  DetachedOutput(const DetachedOutput&) = delete;
  DetachedOutput& operator=(const DetachedOutput&) = delete;

  const std::optional<std::string>& failure() const { return failure_; }
  // Waits until what was written on the descriptor before the call has gone out (none of it is
  // left out meanwhile), could not be written, or until `stop` is requested.
  void shown(const std::stop_token& stop);
  // From now on nothing is left out: what follows is bounded by the program itself (the end of a
  // run, once the agent has ended or was stopped).
  void keep_everything();
  // Puts the descriptor back and writes what still waits, waiting for the reader as long as it
  // takes; false when any of the output could not be written (a reader that has gone, a full
  // disk, a file past its size limit). Whatever buffers the program keeps must be flushed first.
  bool finish();

 private:
  // A line (or a part of a long one, or a note of what was left out), and where it ends in what
  // was written on the descriptor.
  struct Piece {
    std::string text;
    std::uint64_t end = 0;
  };

  void read_pipe();
  void write_out();
  // Takes in what was read, under the lock.
  void take(const char* bytes, std::size_t size);
  void append(Piece piece);
  // What waits at the back (and the note of what was left out before it) joins the front, where
  // nothing is left out.
  void keep_all();
  std::size_t cost(const Piece& piece) const;

  int fd_;
  LeftOutLine left_out_line_;
  std::size_t half_;
  std::optional<std::string> failure_;
  std::atomic<bool> active_ = false;
  int real_ = -1;       // what `fd_` was
  int pipe_read_ = -1;  // what is written on `fd_` comes out here
  int wake_read_ = -1;  // the end: a byte here, once `ending_` is set
  int wake_write_ = -1;
  std::atomic<bool> ending_ = false;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t consumed_ = 0;  // bytes read from the pipe
  std::uint64_t written_ = 0;   // of these, gone out (or left out, or lost)
  std::uint64_t keep_until_ = 0;
  std::deque<Piece> front_;  // written next, in full
  std::size_t front_bytes_ = 0;
  std::size_t left_out_ = 0;  // lines left out between the front and the back
  std::uint64_t left_out_end_ = 0;
  std::deque<Piece> back_;  // the latest, of which the oldest are left out past the bound
  std::size_t back_bytes_ = 0;
  std::string partial_;  // the start of a line still being written
  bool bounded_ = true;
  bool reading_done_ = false;
  bool failed_ = false;

  std::jthread reader_;
  std::jthread writer_;
};

}  // namespace oxlan::darize
