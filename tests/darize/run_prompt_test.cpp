#include "darize_run/run_prompt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "run_fakes.hpp"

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

// A stop requested from outside (a signal to the program) ends the question at once, as a block.
TEST(TimedPromptTest, AStopEndsTheQuestion) {
  Terminal terminal;
  std::stop_source stop;
  rule_forge::TerminalStreams streams = terminal.streams();
  streams.stop = stop.get_token();
  const auto handler = timed_terminal_prompt(streams, [] { return 600.0; });
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(handler(prompt_for("example.org:443")).value(), SupervisedDecision::BLOCK);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));  // only bounds a failure
}

// The agent is held while the question waits, and goes on after an answer that allows it (or a
// question that failed, which the run takes as a denial); a refusal leaves it held for the
// QUARANTINE road.
TEST(FrozenWhileAskedTest, TheAgentIsHeldWhileTheQuestionWaits) {
  using Answer = common::Expected<std::optional<SupervisedDecision>>;
  struct Case {
    std::string name;
    Answer answer;
    std::size_t frozen;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"allow once", Answer::success(SupervisedDecision::ALLOW_ONCE), 3, {"freeze cell", "resume cell 3"}},
      {"allow always", Answer::success(SupervisedDecision::ALLOW_ALWAYS), 3, {"freeze cell", "resume cell 3"}},
      {"block", Answer::success(SupervisedDecision::BLOCK), 3, {"freeze cell"}},
      {"no answer", Answer::success(std::nullopt), 3, {"freeze cell"}},
      {"a question that failed",
       Answer::failure("cannot read the approval answer"),
       3,
       {"freeze cell", "resume cell 3"}},
      {"an agent that could not be held", Answer::success(SupervisedDecision::ALLOW_ONCE), 0, {"freeze cell"}},
  };
  common::ManualClock clock(0.0);
  testing::FakeAgent agent(clock, {"bot"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeControl control;
    control.frozen = c.frozen;
    std::vector<std::string> calls_when_asked;
    const auto handler = frozen_while_asked(
        [&](const SupervisedPrompt&) {
          calls_when_asked = control.calls;
          return c.answer;
        },
        control, [&] { return &agent; }, [] { return std::string("cell"); });
    const Answer answer = handler(prompt_for("example.org:443"));
    EXPECT_EQ(answer.ok(), c.answer.ok());
    EXPECT_EQ(calls_when_asked, std::vector<std::string>{"freeze cell"});
    EXPECT_EQ(control.calls, c.calls);
  }
  // Before the agent runs there is nothing to hold.
  testing::FakeControl control;
  const auto early =
      frozen_while_asked([](const SupervisedPrompt&) { return Answer::success(SupervisedDecision::BLOCK); }, control,
                         [] { return static_cast<AgentProcess*>(nullptr); }, {});
  EXPECT_EQ(early(prompt_for("x")).value(), SupervisedDecision::BLOCK);
  EXPECT_TRUE(control.calls.empty());
}

}  // namespace
}  // namespace oxlan::darize
