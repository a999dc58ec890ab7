// The output a run's threads write without ever waiting for its reader.
#include "darize_cli/detached_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/text.hpp"

namespace oxlan::darize {
namespace {

std::string left_out(std::size_t count) {
  return "(" + std::to_string(count) + " left out)\n";
}

// A pipe whose reading end nobody reads until read_all() is called.
class HeldPipe {
 public:
  HeldPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      read_ = ends[0];
      write_ = ends[1];
    }
  }
  ~HeldPipe() {
    if (write_ >= 0) ::close(write_);
    if (reader_.joinable()) reader_.join();
    if (read_ >= 0) ::close(read_);
  }
  HeldPipe(const HeldPipe&) = delete;
  HeldPipe& operator=(const HeldPipe&) = delete;

  int in() const { return write_; }
  // Starts reading, to the end (once every writing end is closed).
  void read_all() {
    reader_ = std::jthread([this] {
      char buffer[4096];
      for (ssize_t got; (got = ::read(read_, buffer, sizeof buffer)) > 0;)
        read_text_.append(buffer, static_cast<std::size_t>(got));
    });
  }
  // All read, once the writing end is closed.
  std::string text() {
    ::close(write_);
    write_ = -1;
    reader_.join();
    return read_text_;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::string read_text_;
  std::jthread reader_;
};

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    ASSERT_GT(wrote, 0);
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

std::string numbered(std::size_t i) {
  return "line " + std::to_string(i) + "\n";
}

// Far more than the pipe holds, written while nobody reads it: no write waits, and once the
// reader reads, it all comes whole and in order, within the bound nothing left out.
TEST(DetachedOutput, WhatWaitsForTheReaderComesWholeAndInOrder) {
  HeldPipe pipe;
  DetachedOutput output(pipe.in(), left_out, std::size_t{8} << 20);
  ASSERT_FALSE(output.failure());
  std::string expected;
  for (std::size_t i = 0; i < 20000; ++i) expected += numbered(i);
  // In pieces that cut lines anywhere, the last one unfinished.
  for (std::size_t at = 0; at < expected.size(); at += 777) write_text(pipe.in(), expected.substr(at, 777));
  write_text(pipe.in(), "Your choice: ");
  pipe.read_all();
  EXPECT_TRUE(output.finish());
  EXPECT_EQ(pipe.text(), expected + "Your choice: ");
}

// Past the bound, lines are left out between the first part that waited and the latest one,
// and a line there says how many.
TEST(DetachedOutput, PastItsBoundLinesAreLeftOutAndCounted) {
  HeldPipe pipe;
  constexpr std::size_t kLines = 200000;
  DetachedOutput output(pipe.in(), left_out, std::size_t{1} << 16);
  for (std::size_t i = 0; i < kLines; ++i) write_text(pipe.in(), numbered(i));
  pipe.read_all();
  EXPECT_TRUE(output.finish());
  const std::vector<std::string> lines = common::text::split(pipe.text(), "\n");
  ASSERT_GT(lines.size(), 2u);
  std::size_t next = 0;
  std::size_t notes = 0;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    if (line.starts_with("(")) {
      ++notes;
      next += std::stoul(line.substr(1));
      continue;
    }
    EXPECT_EQ(line, "line " + std::to_string(next)) << "lines come in order, none torn";
    ++next;
  }
  EXPECT_EQ(next, kLines) << "every line is either there or counted";
  EXPECT_GE(notes, 1u);
  EXPECT_EQ(lines[lines.size() - 2], "line " + std::to_string(kLines - 1)) << "the latest lines are kept";
  EXPECT_LT(lines.size(), kLines / 10);
}

// What was written before a wait to see it shown is never left out, whatever follows; the wait
// ends once it has gone out, or when it is stopped.
TEST(DetachedOutput, WhatACallerWaitsToSeeShownIsNeverLeftOut) {
  HeldPipe pipe;
  DetachedOutput output(pipe.in(), left_out, std::size_t{1} << 16);
  for (std::size_t i = 0; i < 50000; ++i) write_text(pipe.in(), numbered(i));
  write_text(pipe.in(), "the question\nYour choice: ");
  {
    std::stop_source stop;
    std::jthread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop.request_stop();
    });
    output.shown(stop.get_token());  // nobody reads: only the stop ends the wait
  }
  for (std::size_t i = 50000; i < 100000; ++i) write_text(pipe.in(), numbered(i));
  pipe.read_all();
  output.shown(std::stop_token());
  EXPECT_TRUE(output.finish());
  const std::string text = pipe.text();
  const std::size_t question = text.find("the question\nYour choice: line ");
  ASSERT_NE(question, std::string::npos);
  EXPECT_NE(text.find("left out)\n"), std::string::npos);
}

// A reader that has gone, or a descriptor that refuses more, fails the output without holding
// anything back; a descriptor that is not open is left as it is.
TEST(DetachedOutput, AnOutputThatCannotBeWrittenIsToldAtTheEnd) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  {
    DetachedOutput output(ends[1], left_out, std::size_t{1} << 16);
    for (std::size_t i = 0; i < 100000; ++i) write_text(ends[1], numbered(i));
    output.shown(std::stop_token());
    EXPECT_FALSE(output.finish());
  }
  ::close(ends[1]);
  DetachedOutput closed(ends[1], left_out, std::size_t{1} << 16);
  EXPECT_FALSE(closed.failure());
  EXPECT_TRUE(closed.finish());
}

}  // namespace
}  // namespace oxlan::darize
