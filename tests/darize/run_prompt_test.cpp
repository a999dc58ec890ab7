#include "darize_run/run_prompt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// The questions of a run with no agent yet (nothing to hold), asked on `streams` until
// `seconds` from now.
HeldQuestions questions_until(rule_forge::TerminalStreams streams, RunControl& control, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  return HeldQuestions(
      streams, control, HeldAgent{[] { return static_cast<AgentProcess*>(nullptr); }, {}},
      [deadline] { return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count(); }, 0.5);
}

TEST(TimedPromptTest, TheAnswerIsTakenAndNothingAfterIt) {
  Terminal terminal;
  terminal.type("7\n2\nrest");
  testing::FakeControl control;
  HeldQuestions questions = questions_until(terminal.streams(), control, 60.0);
  EXPECT_EQ(questions.ask(prompt_for("example.org:443")).value(), SupervisedDecision::ALLOW_ONCE);
  EXPECT_NE(terminal.shown().find("Invalid choice"), std::string::npos);
  EXPECT_EQ(terminal.left_unread(), "rest");
}

TEST(TimedPromptTest, NoAnswerBeforeTheTimeOutBlocks) {
  Terminal terminal;
  testing::FakeControl control;
  HeldQuestions questions = questions_until(terminal.streams(), control, 0.2);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(questions.ask(prompt_for("example.org:443")).value(), SupervisedDecision::BLOCK);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  EXPECT_NE(terminal.shown().find("No answer before the run's time-out: blocked."), std::string::npos);

  // A question asked after the time-out blocks without waiting.
  HeldQuestions late = questions_until(terminal.streams(), control, -5.0);
  EXPECT_EQ(late.ask(prompt_for("example.org:443")).value(), SupervisedDecision::BLOCK);
}

TEST(TimedPromptTest, TheEndOfInputBlocks) {
  Terminal terminal;
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  testing::FakeControl control;
  HeldQuestions questions = questions_until({devnull, terminal.streams().output_fd}, control, 60.0);
  EXPECT_EQ(questions.ask(prompt_for("x")).value(), SupervisedDecision::BLOCK);
  // What the run prints next starts on a line of its own.
  EXPECT_TRUE(terminal.shown().ends_with("    Your choice [1/2/3]: \n"));
  ::close(devnull);
}

// A stop requested from outside (a signal to the program) ends the question at once, as a block.
TEST(TimedPromptTest, AStopEndsTheQuestion) {
  Terminal terminal;
  std::stop_source stop;
  rule_forge::TerminalStreams streams = terminal.streams();
  streams.stop = stop.get_token();
  testing::FakeControl control;
  HeldQuestions questions = questions_until(streams, control, 600.0);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(questions.ask(prompt_for("example.org:443")).value(), SupervisedDecision::BLOCK);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));  // only bounds a failure
}

// The questions of a run whose agent is `agent`, in the container "cell".
HeldQuestions questions_holding(rule_forge::TerminalStreams streams, RunControl& control, AgentProcess& agent) {
  return HeldQuestions(
      streams, control, HeldAgent{[&agent] { return &agent; }, [] { return std::string("cell"); }}, [] { return 60.0; },
      0.05);
}

// The agent is frozen and held while the question waits (the watch told of it once the hold is
// made, and before it is let go), and goes on after an answer that allows it; a refusal, and a
// question that could not be put, leave it held for the stop that follows. An agent that could not be frozen is asked
// about only once it has ended (also when its end is noticed a moment late, by a thread a loaded machine runs late):
// one that runs on is stopped instead.
TEST(HeldQuestionsTest, TheAgentIsHeldWhileTheQuestionWaits) {
  struct Case {
    std::string name;
    std::string typed;  // what the person types; "<closed>": no input descriptor
    std::size_t frozen;
    std::optional<double> ends_at;             // when the agent's end is noticed; none: never
    std::optional<SupervisedDecision> answer;  // none: the question fails
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"allow once",
       "2\n",
       3,
       {},
       SupervisedDecision::ALLOW_ONCE,
       {"freeze cell", "hold cell", "held", "let go", "resume cell 3"}},
      {"allow always",
       "3\n",
       3,
       {},
       SupervisedDecision::ALLOW_ALWAYS,
       {"freeze cell", "hold cell", "held", "let go", "resume cell 3"}},
      {"block", "1\n", 3, {}, SupervisedDecision::BLOCK, {"freeze cell", "hold cell", "held"}},
      {"a question that could not be put", "<closed>", 3, {}, std::nullopt, {"freeze cell", "hold cell", "held"}},
      {"an agent that has ended", "2\n", 0, 0.0, SupervisedDecision::ALLOW_ONCE, {"freeze cell"}},
      {"an agent whose end is noticed late", "2\n", 0, 0.2, SupervisedDecision::ALLOW_ONCE, {"freeze cell"}},
      {"an agent that runs on unfrozen", "2\n", 0, {}, SupervisedDecision::BLOCK, {"freeze cell", "stop cell"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::ManualClock clock(0.0);
    testing::FakeAgent agent(clock, {"bot"});
    agent.ends_at = c.ends_at;
    Terminal terminal;
    rule_forge::TerminalStreams streams = terminal.streams();
    if (c.typed == "<closed>") streams.input_fd = -1;
    testing::FakeControl control;
    control.frozen = c.frozen;
    HeldQuestions questions = questions_holding(streams, control, agent);
    questions.watch().held = [&control](bool held) { control.calls.emplace_back(held ? "held" : "let go"); };
    if (c.typed != "<closed>") terminal.type(c.typed);
    const auto answer = questions.ask(prompt_for("example.org:443"));
    ASSERT_EQ(answer.ok(), c.answer.has_value());
    if (c.answer) {
      EXPECT_EQ(answer.value(), c.answer);
    }
    EXPECT_EQ(control.calls, c.calls);
  }
}

// While the question waits the hold is looked at again and again, and so is the agent (the first
// look at once); a hold that fails, or breaks, or a look that stopped the agent, ends the question
// as a block, the agent stopped for the reason named.
TEST(HeldQuestionsTest, AHoldThatFailsOrBreaksStopsTheAgent) {
  common::ManualClock clock(0.0);
  testing::FakeAgent agent(clock, {"bot"});
  struct Case {
    std::string name;
    std::optional<std::string> hold_failure;
    std::optional<std::string> broken;
    bool look_stops;
    std::vector<std::string> stops;
  };
  const std::vector<Case> cases = {
      {"a hold that fails",
       "cannot hold process 7: Operation not permitted",
       std::nullopt,
       false,
       {"Freeze failed: cannot hold process 7: Operation not permitted"}},
      {"a hold that breaks",
       std::nullopt,
       "process 7 ran while the agent was held",
       false,
       {"Freeze broken: process 7 ran while the agent was held"}},
      {"a look that stops the agent", std::nullopt, std::nullopt, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal terminal;
    testing::FakeControl control;
    control.hold_failure = c.hold_failure;
    control.broken = c.broken;
    HeldQuestions questions = questions_holding(terminal.streams(), control, agent);
    std::vector<std::string> stops;
    int looks = 0;
    questions.watch().stop = [&](const std::string& reason) { stops.push_back(reason); };
    questions.watch().look = [&] {
      ++looks;
      return !c.look_stops;
    };
    EXPECT_EQ(questions.ask(prompt_for("example.org:443")).value(), SupervisedDecision::BLOCK);
    EXPECT_EQ(stops, c.stops);
    EXPECT_EQ(std::count(control.calls.begin(), control.calls.end(), "resume cell 1"), 0);
    if (c.hold_failure) {
      EXPECT_EQ(terminal.shown(), "");  // never asked
    } else {
      EXPECT_NE(terminal.shown().find("Your choice [1/2/3]"), std::string::npos);
      EXPECT_GE(looks + control.hold_checks, 1);
    }
  }
}

// A paused container is asked of the engine, a docker client each time, twice a second at most;
// and a look that the run's end cut short (its docker call is stopped with the run) ends the
// question as the end does, not as a broken freeze.
TEST(HeldQuestionsTest, AContainersHoldIsLookedAtSparinglyAndNeverBlamedForTheRunsEnd) {
  common::ManualClock clock(0.0);
  testing::FakeAgent agent(clock, {"bot"});
  Terminal terminal;
  testing::FakeControl control;
  std::vector<std::chrono::steady_clock::time_point> checks;
  control.on_hold_check = [&] {
    checks.push_back(std::chrono::steady_clock::now());
    if (checks.size() == 3) terminal.type("2\n");
  };
  HeldQuestions questions = questions_holding(terminal.streams(), control, agent);
  EXPECT_EQ(questions.ask(prompt_for("example.org:443")).value(), SupervisedDecision::ALLOW_ONCE);
  ASSERT_GE(checks.size(), 3u);
  for (std::size_t i = 1; i < checks.size(); ++i) {
    EXPECT_GE(checks[i] - checks[i - 1], std::chrono::milliseconds(500)) << i;
  }

  bool over = false;
  testing::FakeControl cut;
  cut.broken = "cannot ask the engine about container cell: the engine did not answer in time";
  cut.on_hold_check = [&] { over = true; };
  HeldQuestions ending(
      terminal.streams(), cut, HeldAgent{[&agent] { return &agent; }, [] { return std::string("cell"); }},
      [&over] { return over ? 0.0 : 60.0; }, 0.05);
  std::vector<std::string> stops;
  ending.watch().stop = [&](const std::string& reason) { stops.push_back(reason); };
  terminal.shown();
  EXPECT_EQ(ending.ask(prompt_for("example.org:443")).value(), SupervisedDecision::BLOCK);
  EXPECT_TRUE(stops.empty()) << stops.front();
  EXPECT_NE(terminal.shown().find("No answer before the run's time-out: blocked."), std::string::npos);
}

// A hold that gives up because the run's time is up is no failed freeze: the question is not put
// and the run ends as at any time-out, the agent stopped by the time-out's own stop.
TEST(HeldQuestionsTest, AHoldCutShortByTheTimeOutEndsAsTheTimeOutDoes) {
  common::ManualClock clock(0.0);
  testing::FakeAgent agent(clock, {"bot"});
  Terminal terminal;
  testing::FakeControl control;
  control.frozen = 2;
  control.hold_failure = "cannot hold process 7: it does not stop";
  // The time runs out while the hold waits.
  const auto seconds_left = [&control] {
    return std::count(control.calls.begin(), control.calls.end(), "hold cell") > 0 ? 0.0 : 60.0;
  };
  HeldQuestions questions(terminal.streams(), control,
                          HeldAgent{[&agent] { return &agent; }, [] { return std::string("cell"); }}, seconds_left,
                          0.05);
  std::vector<std::string> stops;
  questions.watch().stop = [&](const std::string& reason) { stops.push_back(reason); };
  EXPECT_EQ(questions.ask(prompt_for("example.org:443")).value(), SupervisedDecision::BLOCK);
  EXPECT_EQ(stops, std::vector<std::string>{});
  const std::string shown = terminal.shown();
  EXPECT_EQ(shown.find("Your choice"), std::string::npos) << shown;
  EXPECT_NE(shown.find("No answer before the run's time-out: blocked."), std::string::npos) << shown;
}

// One question at a time: a second one put while the first waits (the loop judges what a look
// finds only once the answer is in) is refused, and takes nothing of the first one's answer.
TEST(HeldQuestionsTest, AQuestionPutWhileAnotherWaitsIsRefused) {
  common::ManualClock clock(0.0);
  testing::FakeAgent agent(clock, {"bot"});
  Terminal terminal;
  testing::FakeControl control;
  HeldQuestions questions = questions_holding(terminal.streams(), control, agent);
  std::optional<common::Expected<std::optional<SupervisedDecision>>> second;
  questions.watch().look = [&] {
    if (!second) {
      second = questions.ask(prompt_for("later.example.org:443"));
      terminal.type("2\n");
    }
    return true;
  };
  EXPECT_EQ(questions.ask(prompt_for("first.example.org:443")).value(), SupervisedDecision::ALLOW_ONCE);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->ok());
  EXPECT_EQ(control.calls, (std::vector<std::string>{"freeze cell", "hold cell", "resume cell 1"}));
  EXPECT_EQ(terminal.shown().find("later.example.org"), std::string::npos);
}

// A question still open at the run's time-out ends the run as its time-out, the line the question
// left open ended first; so does one the time-out comes before.
TEST(HeldQuestionsTest, AQuestionOpenAtTheTimeOutEndsTheRunAsItsTimeOut) {
  for (const bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "open at the time-out" : "after the time-out");
    Terminal terminal;
    testing::FakeControl control;
    HeldQuestions questions = questions_until(terminal.streams(), control, asked ? 0.2 : -1.0);
    int time_outs = 0;
    questions.watch().time_out = [&] { ++time_outs; };
    EXPECT_EQ(questions.ask(prompt_for("example.org:443")).value(), SupervisedDecision::BLOCK);
    EXPECT_EQ(time_outs, 1);
    const std::string shown = terminal.shown();
    if (asked) {
      EXPECT_TRUE(shown.ends_with("Your choice [1/2/3]: \n    No answer before the run's time-out: blocked.\n"))
          << shown;
    } else {
      EXPECT_EQ(shown, "");
    }
  }
}

// An answer that allows the agent while acts it did before the freeze took hold are still to be
// judged holds it on: the next question needs no new freeze, and the agent goes on only once the
// loop has judged them and lets it go; an agent the run stopped meanwhile is never resumed.
TEST(HeldQuestionsTest, AnAllowedAgentIsHeldOnForTheActsStillToBeJudged) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped meanwhile" : "let go");
    common::ManualClock clock(0.0);
    testing::FakeAgent agent(clock, {"bot"});
    Terminal terminal;
    testing::FakeControl control;
    control.frozen = 2;
    HeldQuestions questions = questions_holding(terminal.streams(), control, agent);
    questions.watch().acts_waiting = [] { return true; };
    questions.watch().held = [&control](bool held) { control.calls.emplace_back(held ? "held" : "let go"); };
    terminal.type("2\n3\n");
    EXPECT_EQ(questions.ask(prompt_for("first.example.org:443")).value(), SupervisedDecision::ALLOW_ONCE);
    EXPECT_EQ(questions.ask(prompt_for("later.example.org:443")).value(), SupervisedDecision::ALLOW_ALWAYS);
    const std::vector<std::string> held{"freeze cell", "hold cell", "held"};
    EXPECT_EQ(control.calls, held);
    questions.watch().let_go(!stopped);
    questions.watch().let_go(true);  // nothing is held on any more
    std::vector<std::string> calls = held;
    if (!stopped) calls.insert(calls.end(), {"let go", "resume cell 2"});
    EXPECT_EQ(control.calls, calls);
  }
}

}  // namespace
}  // namespace oxlan::darize
