#pragma once
// Where a wizard reads its answers: standard input in the program (the terminal, a pipe, a
// file), a stream in tests.

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>

namespace oxlan::darize {

class LineInput {
 public:
  virtual ~LineInput() = default;
  // Shows `prompt` on `out`, then reads one line without its line break; a last line without
  // one still counts. Nothing at end of input before any character, on a read error, or once
  // `stop` is requested. With `hidden`, a terminal does not show what is typed (from before the
  // prompt shows, so nothing typed after it can appear).
  virtual std::optional<std::string> read_line(std::ostream& out, std::string_view prompt, bool hidden,
                                               std::stop_token stop) = 0;
};

// Standard input, read byte by byte so that nothing after the line is taken from a later
// reader. Waits in short ticks, so a stop request ends the wait.
class StandardInput : public LineInput {
 public:
  std::optional<std::string> read_line(std::ostream& out, std::string_view prompt, bool hidden,
                                       std::stop_token stop) override;
};

// One line of standard input, read byte by byte so that nothing after it is taken from a later
// reader; `wait_readable` is asked before each read and gives up (false) to end the read. The
// line break is not part of the answer, and a last line without one still counts. Nothing at end
// of input before any character, on a read error or when the wait gives up. Only the first
// 4,096 bytes of a line are kept; the rest of it is read and dropped.
std::optional<std::string> read_standard_input_line(const std::function<bool()>& wait_readable);

// A stream's lines.
class StreamInput : public LineInput {
 public:
  explicit StreamInput(std::istream& in) : in_(in) {}
  std::optional<std::string> read_line(std::ostream& out, std::string_view prompt, bool hidden,
                                       std::stop_token stop) override;

 private:
  std::istream& in_;
};

}  // namespace oxlan::darize
