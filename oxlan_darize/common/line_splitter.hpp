#pragma once
// Turns a stream of raw chunks (a child's output as it is read, cut anywhere) into lines.
// A line ends at LF, CRLF or a lone CR; the end is not part of the line. A line longer than the
// cap is handed over cut at the cap, and the rest of it, up to its end, is dropped: a child that
// never prints a line break cannot make us hold more than `max_line` bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace oxlan::common {

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Calls on_line(std::string_view) once per line completed by `chunk`.
  template <typename OnLine>
  void feed(std::string_view chunk, OnLine&& on_line) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const char c = chunk[i];
      if (after_cr_) {
        after_cr_ = false;
        if (c == '\n') continue;  // the LF of a CRLF
      }
      if (c == '\n' || c == '\r') {
        after_cr_ = c == '\r';
        end_line(on_line);
        continue;
      }
      if (dropping_) continue;
      // Copy the run of ordinary bytes up to the next line end (or the cap) in one go.
      std::size_t end = i;
      while (end < chunk.size() && chunk[end] != '\n' && chunk[end] != '\r') ++end;
      const std::size_t room = max_line_ - line_.size();
      const std::size_t take = end - i < room ? end - i : room;
      line_.append(chunk.data() + i, take);
      if (take < end - i) {
        on_line(std::string_view(line_));
        line_.clear();
        dropping_ = true;
      }
      i = end - 1;
    }
  }

  // Hands over the last line when the stream ended without a line break.
  template <typename OnLine>
  void finish(OnLine&& on_line) {
    if (!line_.empty() && !dropping_) on_line(std::string_view(line_));
    line_.clear();
    dropping_ = false;
    after_cr_ = false;
  }

 private:
  template <typename OnLine>
  void end_line(OnLine& on_line) {
    if (!dropping_) on_line(std::string_view(line_));
    line_.clear();
    dropping_ = false;
  }

  std::size_t max_line_;
  std::string line_;
  bool after_cr_ = false;
  bool dropping_ = false;  // the current line passed the cap and was already handed over
};

}  // namespace oxlan::common
