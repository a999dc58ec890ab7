#include "darize_cli/detached_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/signal_mask.hpp"

namespace oxlan::darize {

namespace {

// What one read takes from the pipe, and what one write hands to the reader.
constexpr std::size_t kChunk = std::size_t{1} << 16;
// A line longer than this waits (and may be left out) in parts of this size.
constexpr std::size_t kLongestPiece = std::size_t{1} << 16;
// Room in the pipe for a burst while the thread that empties it waits for a processor.
constexpr int kPipeRoom = 1 << 20;
// How soon a wait that cannot be made in poll looks again.
constexpr std::chrono::milliseconds kLookAgain{10};

void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes all of `text`, waiting for room as long as it takes (also on a descriptor that another
// program sharing it made non-blocking); false when the descriptor refuses it.
bool write_fully(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote > 0) {
      text.remove_prefix(static_cast<std::size_t>(wrote));
    } else if (wrote < 0 && errno == EINTR) {
      continue;
    } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, -1) < 0 && errno != EINTR) std::this_thread::sleep_for(kLookAgain);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

DetachedOutput::DetachedOutput(int fd, LeftOutLine left_out_line, std::size_t limit)
    : fd_(fd), left_out_line_(std::move(left_out_line)), half_(std::max<std::size_t>(limit / 2, 1)) {
  if (::fcntl(fd, F_GETFD) < 0) return;
  int ends[2] = {-1, -1};
  int wake[2] = {-1, -1};
  const auto give_up = [&](std::string_view what) {
    failure_ = std::string(what) + ": " + std::strerror(errno);
    for (int* opened : {&ends[0], &ends[1], &wake[0], &wake[1], &real_}) close_if_open(*opened);
  };
  if (::pipe2(ends, O_CLOEXEC) != 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    give_up("cannot make a pipe");
    return;
  }
  if (::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
    give_up("cannot set up a pipe");
    return;
  }
  real_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (real_ < 0) {
    give_up("cannot copy the output descriptor");
    return;
  }
  static_cast<void>(::fcntl(ends[1], F_SETPIPE_SZ, kPipeRoom));
  pipe_read_ = ends[0];
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  ends[0] = wake[0] = wake[1] = -1;
  try {
    reader_ = std::jthread([this] { read_pipe(); });
    writer_ = std::jthread([this] { write_out(); });
  } catch (const std::system_error& error) {
    failure_ = std::string("cannot start the threads that write the output: ") + error.what();
  }
  while (!failure_ && ::dup2(ends[1], fd) < 0) {
    if (errno != EINTR && errno != EBUSY)
      failure_ = std::string("cannot take the output over: ") + std::strerror(errno);
  }
  close_if_open(ends[1]);
  active_ = !failure_;
  if (!active_) {
    static_cast<void>(finish());
  }
}

DetachedOutput::~DetachedOutput() {
  static_cast<void>(finish());
}

void DetachedOutput::shown(const std::stop_token& stop) {
  if (!active_) return;
  std::unique_lock lock(mutex_);
  // The pipe is read under the lock only: what it still holds and what was read from it are
  // everything written so far.
  int waiting = 0;
  if (::ioctl(pipe_read_, FIONREAD, &waiting) != 0) waiting = 0;
  const std::uint64_t target = consumed_ + static_cast<std::uint64_t>(std::max(waiting, 0));
  keep_until_ = std::max(keep_until_, target);
  keep_all();
  changed_.notify_all();
  changed_.wait(lock, stop, [&] { return written_ >= target; });
}

void DetachedOutput::keep_everything() {
  const std::lock_guard lock(mutex_);
  bounded_ = false;
  keep_all();
}

bool DetachedOutput::finish() {
  if (active_) {
    while (::dup2(real_, fd_) < 0 && (errno == EINTR || errno == EBUSY)) {
    }
    active_ = false;
  }
  {
    const std::lock_guard lock(mutex_);
    bounded_ = false;
  }
  ending_ = true;
  if (reader_.joinable()) {
    const char end = 0;
    static_cast<void>(::write(wake_write_, &end, 1));
    reader_.join();
  }
  {
    const std::lock_guard lock(mutex_);
    reading_done_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
  for (int* opened : {&real_, &pipe_read_, &wake_read_, &wake_write_}) close_if_open(*opened);
  const std::lock_guard lock(mutex_);
  return !failed_;
}

void DetachedOutput::read_pipe() {
  std::vector<char> buffer(kChunk);
  bool open = true;  // a writer may still write on the pipe
  for (;;) {
    // Once the end is asked, what the pipe still holds is taken in whole.
    const bool ending = ending_.load();
    ssize_t got = 0;
    {
      const std::lock_guard lock(mutex_);
      do {
        got = ::read(pipe_read_, buffer.data(), buffer.size());
      } while (got < 0 && errno == EINTR);
      if (got > 0) take(buffer.data(), static_cast<std::size_t>(got));
    }
    changed_.notify_all();
    if (got > 0) continue;
    if (ending) return;
    if (got == 0) open = false;
    pollfd waits[2] = {{wake_read_, POLLIN, 0}, {open ? pipe_read_ : -1, POLLIN, 0}};
    // A program left no descriptors at all (its limit lowered to none: an agent may do that) cannot
    // wait in poll: it looks again in a moment instead.
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) std::this_thread::sleep_for(kLookAgain);
  }
}

void DetachedOutput::write_out() {
  // A reader that has gone answers EPIPE here; the signal the write raises is never taken.
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  common::change_signal_mask(SIG_BLOCK, broken_pipe, nullptr);
  // Set aside while the program may still have memory: a write takes no more.
  std::string batch;
  batch.reserve(kChunk);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] {
      return !front_.empty() || left_out_ > 0 || !back_.empty() || !partial_.empty() || reading_done_;
    });
    if (front_.empty()) keep_all();
    batch.clear();
    bool took = false;
    std::uint64_t end = written_;
    while (!front_.empty() && (batch.empty() || batch.size() + front_.front().text.size() <= kChunk)) {
      Piece& piece = front_.front();
      batch += piece.text;
      end = piece.end;
      front_bytes_ -= cost(piece);
      front_.pop_front();
      took = true;
    }
    // A line still being written (the question's "Your choice" that waits for its answer) goes
    // out as it is once everything before it has.
    if (!took && !partial_.empty()) {
      batch.assign(partial_);
      partial_.clear();
      end = consumed_;
      took = true;
    }
    if (!took) return;
    const bool lost = failed_;
    lock.unlock();
    // Once a write has failed, the rest is not tried: the output has a hole already.
    const bool wrote = !lost && write_fully(real_, batch);
    lock.lock();
    if (!wrote) failed_ = true;
    written_ = std::max(written_, end);
    changed_.notify_all();
  }
}

void DetachedOutput::take(const char* bytes, std::size_t size) {
  const std::uint64_t taken = consumed_ + size;
  std::string_view rest(bytes, size);
  try {
    while (!rest.empty()) {
      const std::size_t line_feed = rest.find('\n');
      std::size_t part = line_feed == std::string_view::npos ? rest.size() : line_feed + 1;
      bool complete = line_feed != std::string_view::npos;
      if (part >= kLongestPiece - partial_.size()) {
        part = kLongestPiece - partial_.size();
        complete = true;
      }
      partial_.append(rest.substr(0, part));
      rest.remove_prefix(part);
      consumed_ += part;
      if (!complete) continue;
      append(Piece{std::move(partial_), consumed_});
      partial_.clear();
    }
  } catch (const std::bad_alloc&) {
    // This program has run short of memory (which the watch takes as blind, and stops the agent):
    // what could not be kept is left out, and said to be.
    partial_ = std::string();
    ++left_out_;
    left_out_end_ = taken;
    consumed_ = taken;
  }
}

void DetachedOutput::append(Piece piece) {
  const std::uint64_t begin = piece.end - piece.text.size();
  // At the end, and for what a caller waits to see shown, nothing is left out.
  if (!bounded_ || begin < keep_until_) {
    keep_all();
    front_bytes_ += cost(piece);
    front_.push_back(std::move(piece));
    return;
  }
  if (left_out_ == 0 && back_.empty() && front_bytes_ + cost(piece) <= half_) {
    front_bytes_ += cost(piece);
    front_.push_back(std::move(piece));
    return;
  }
  back_bytes_ += cost(piece);
  back_.push_back(std::move(piece));
  while (back_bytes_ > half_ && !back_.empty()) {
    back_bytes_ -= cost(back_.front());
    left_out_end_ = back_.front().end;
    back_.pop_front();
    ++left_out_;
  }
}

void DetachedOutput::keep_all() {
  if (left_out_ > 0) {
    Piece note{std::string(), left_out_end_};
    try {
      if (left_out_line_) note.text = left_out_line_(left_out_);
    } catch (const std::bad_alloc&) {
      // Short of memory: the lines are left out without the note.
    }
    front_bytes_ += cost(note);
    front_.push_back(std::move(note));
    left_out_ = 0;
  }
  for (Piece& piece : back_) front_.push_back(std::move(piece));
  front_bytes_ += back_bytes_;
  back_.clear();
  back_bytes_ = 0;
}

std::size_t DetachedOutput::cost(const Piece& piece) const {
  return sizeof(Piece) + piece.text.size();
}

}  // namespace oxlan::darize
