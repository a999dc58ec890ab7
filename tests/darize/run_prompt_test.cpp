#include "darize_run/run_prompt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace oxlan::darize {
namespace {

using rule_forge::SupervisedDecision;
using rule_forge::SupervisedPrompt;

// A pipe pair standing in for the terminal: what the person types, and what the prompt shows.
class Terminal {
 public:
  Terminal() {
    EXPECT_EQ(::pipe2(keys_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(screen_, O_CLOEXEC | O_NONBLOCK), 0);
  }
  ~Terminal() {
    for (int fd : {keys_[0], keys_[1], screen_[0], screen_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  rule_forge::TerminalStreams streams() const { return {keys_[0], screen_[1]}; }
  void type(const std::string& text) { ASSERT_EQ(::write(keys_[1], text.data(), text.size()), ssize_t(text.size())); }
  std::string shown() {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(screen_[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }
  // What is still unread of the typed keys.
  std::string left_unread() {
    ::fcntl(keys_[0], F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(keys_[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }

 private:
  int keys_[2] = {-1, -1};
  int screen_[2] = {-1, -1};
};

SupervisedPrompt prompt_for(std::string target) {
  rule_forge::SyscallEvent event;
  event.category = rule_forge::SyscallCategory::NET_CONNECT;
  event.target = std::move(target);
  return SupervisedPrompt(event, rule_forge::Verdict::DENY, "Deny unrecognized network connections", 1700000000.0);
}

TEST(TimedPromptTest, TheAnswerIsTakenAndNothingAfterIt) {
  Terminal terminal;
  terminal.type("7\n2\nrest");
  const auto handler = timed_terminal_prompt(terminal.streams(), [] { return 60.0; });
  EXPECT_EQ(handler(prompt_for("example.org:443")).value(), SupervisedDecision::ALLOW_ONCE);
  EXPECT_NE(terminal.shown().find("Invalid choice"), std::string::npos);
  EXPECT_EQ(terminal.left_unread(), "rest");
}

TEST(TimedPromptTest, NoAnswerBeforeTheTimeOutBlocks) {
  Terminal terminal;
  const auto handler = timed_terminal_prompt(terminal.streams(), [] { return 0.2; });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(handler(prompt_for("example.org:443")).value(), SupervisedDecision::BLOCK);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  EXPECT_NE(terminal.shown().find("No answer before the run's time-out: blocked."), std::string::npos);

  // A question asked after the time-out blocks without waiting.
  const auto late = timed_terminal_prompt(terminal.streams(), [] { return -5.0; });
  EXPECT_EQ(late(prompt_for("example.org:443")).value(), SupervisedDecision::BLOCK);
}

TEST(TimedPromptTest, TheEndOfInputBlocks) {
  Terminal terminal;
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const auto handler = timed_terminal_prompt({devnull, terminal.streams().output_fd}, [] { return 60.0; });
  EXPECT_EQ(handler(prompt_for("x")).value(), SupervisedDecision::BLOCK);
  ::close(devnull);
}

}  // namespace
}  // namespace oxlan::darize
