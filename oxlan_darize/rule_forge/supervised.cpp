#include "rule_forge/supervised.hpp"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <stop_token>

#include "common/signal_mask.hpp"
#include "common/text.hpp"

namespace oxlan::rule_forge {

std::string_view to_string(SupervisedDecision decision) {
  switch (decision) {
    case SupervisedDecision::BLOCK:
      return "block";
    case SupervisedDecision::ALLOW_ONCE:
      return "allow_once";
    case SupervisedDecision::ALLOW_ALWAYS:
      return "allow_always";
  }
  return "block";
}

std::string_view SupervisedPrompt::severity() const {
  return verdict == Verdict::KILL || verdict == Verdict::QUARANTINE ? "dangerous" : "suspicious";
}

common::Json SupervisedPrompt::to_dict() const {
  common::Json out = common::Json::object();
  out["category"] = std::string(to_string(event.category));
  out["target"] = event.target;
  out["verdict"] = std::string(to_string(verdict));
  out["severity"] = std::string(severity());
  out["rule"] = rule_matched;
  out["timestamp"] = timestamp;
  out["decision"] = decision ? common::Json(std::string(to_string(*decision))) : common::Json(nullptr);
  return out;
}

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void note_interrupt(int) {
  g_interrupted = 1;
}

// Catches Ctrl+C while the question waits: no restart of the interrupted read, and the
// caller's own handling of SIGINT is back in place when the dialogue ends.
class InterruptGuard {
 public:
  InterruptGuard() {
    g_interrupted = 0;
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    installed_ = sigaction(SIGINT, &action, &previous_) == 0;
    // SIGINT stays blocked except inside ppoll, so it cannot slip in between the check of
    // the flag and the wait.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    common::change_signal_mask(SIG_BLOCK, block, &previous_mask_);
    wait_mask_ = previous_mask_;
    sigdelset(&wait_mask_, SIGINT);
  }
  ~InterruptGuard() {
    // An interrupt still pending is delivered to our handler first and consumed.
    common::change_signal_mask(SIG_SETMASK, previous_mask_, nullptr);
    if (installed_) sigaction(SIGINT, &previous_, nullptr);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  const sigset_t* wait_mask() const { return &wait_mask_; }
  bool interrupted() const { return g_interrupted != 0; }

 private:
  struct sigaction previous_ {};
  sigset_t previous_mask_{};
  sigset_t wait_mask_{};
  bool installed_ = false;
};

bool write_all(int fd, std::string_view text, std::string& error) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error = std::string("cannot write the approval prompt: ") + std::strerror(errno);
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

enum class LineRead { kLine, kEnd, kInterrupted, kError };

// One line without its line feed. A last line without a line feed is still a line; end of
// input before any byte is kEnd.
// Ends with kInterrupted on Ctrl+C when `guard` watches it, else when `stop` is requested.
LineRead read_line(int fd, const InterruptGuard* guard, const std::stop_token& stop, std::string& line,
                   std::string& error) {
  line.clear();
  bool got_any = false;
  while (true) {
    if (guard != nullptr ? guard->interrupted() : stop.stop_requested()) return LineRead::kInterrupted;
    pollfd waiting{fd, POLLIN, 0};
    // A bounded wait also notices an interrupt that another thread's handler recorded.
    const timespec slice{0, 250'000'000};
    const int ready = ppoll(&waiting, 1, &slice, guard != nullptr ? guard->wait_mask() : nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = std::string("cannot wait for the approval answer: ") + std::strerror(errno);
      return LineRead::kError;
    }
    if (ready == 0) continue;
    if ((waiting.revents & POLLNVAL) != 0) {
      error = "cannot read the approval answer: bad input descriptor";
      return LineRead::kError;
    }
    char byte = 0;
    const ssize_t count = ::read(fd, &byte, 1);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = std::string("cannot read the approval answer: ") + std::strerror(errno);
      return LineRead::kError;
    }
    if (count == 0) return got_any ? LineRead::kLine : LineRead::kEnd;
    got_any = true;
    if (byte == '\n') return LineRead::kLine;
    line += byte;
  }
}

}  // namespace

common::Expected<SupervisedDecision> cli_supervised_prompt(const SupervisedPrompt& prompt,
                                                           const TerminalStreams& streams) {
  using R = common::Expected<SupervisedDecision>;
  const std::string_view risk =
      prompt.verdict == Verdict::KILL || prompt.verdict == Verdict::QUARANTINE ? "DANGEROUS" : "SUSPICIOUS";
  const common::Palette& colours = streams.colours != nullptr ? *streams.colours : common::palette();
  std::string text;
  text += "\n";
  text += "  " + colours.yellow + "[SUPERVISED]" + colours.reset + " Action requires approval:\n";
  text += "    Category:  " + std::string(to_string(prompt.event.category)) + "\n";
  // The agent picks its own file names and URLs: they must not move the cursor or recolour.
  text += "    Target:    " + common::text::escape_control(prompt.event.target) + "\n";
  text += "    Risk:      " + std::string(risk) + "\n";
  text += "    Rule:      " + prompt.rule_matched + "\n";
  text += "    Options:   1 = Block  |  2 = Allow once  |  3 = Allow always\n";

  // Whatever the program printed before must come out ahead of the question.
  std::cout.flush();
  std::fflush(stdout);

  std::string error;
  if (streams.input_fd < 0) return R::failure("cannot read the approval answer: no input descriptor");
  if (!write_all(streams.output_fd, text, error)) return R::failure(error);
  if (streams.shown) streams.shown(streams.stop);
  // Only what is typed once the question shows answers it: keys waiting on a terminal were
  // typed for something else, or pushed into it by whoever may (a root agent can). A pipe or
  // file is left whole: answers given ahead there are a script's.
  ::tcflush(streams.input_fd, TCIFLUSH);

  // Ctrl+C is this dialogue's own unless the caller stops it.
  std::optional<InterruptGuard> guard;
  if (!streams.stop.stop_possible()) guard.emplace();
  std::string line;
  while (true) {
    if (!write_all(streams.output_fd, "    Your choice [1/2/3]: ", error)) return R::failure(error);
    switch (read_line(streams.input_fd, guard ? &*guard : nullptr, streams.stop, line, error)) {
      case LineRead::kError:
        return R::failure(error);
      case LineRead::kEnd:
      case LineRead::kInterrupted:
        // The answer blocks whether or not the line end can be written.
        if (streams.end_unanswered_line) static_cast<void>(write_all(streams.output_fd, "\n", error));
        return R::success(SupervisedDecision::BLOCK);
      case LineRead::kLine:
        break;
    }
    const std::string_view answer = common::text::strip(line);
    if (answer == "1") return R::success(SupervisedDecision::BLOCK);
    if (answer == "2") return R::success(SupervisedDecision::ALLOW_ONCE);
    if (answer == "3") return R::success(SupervisedDecision::ALLOW_ALWAYS);
    if (!write_all(streams.output_fd, "    Invalid choice. Enter 1, 2, or 3.\n", error)) return R::failure(error);
  }
}

}  // namespace oxlan::rule_forge
