#pragma once
// The approval questions of a supervised `darize run`. A question is put on a thread of its
// own, made before the agent starts, so that nothing a question needs can be taken from the run
// once the agent runs (a lowered process limit, say). Meanwhile the watch goes on: the agent is
// frozen and held (run_control.hpp) before the question shows, the hold is looked at again and
// again (a process found running is a broken freeze, which stops the agent), and the agent's
// processes are looked at as at every tick, so that whatever they did before the freeze took
// hold is seen (and judged once the question is answered). A question still open at the run's
// time-out ends the run as its time-out; one open when the run is stopped answers block.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/expected.hpp"
#include "darize_run/agent_process.hpp"
#include "darize_run/run_control.hpp"
#include "rule_forge/supervised.hpp"

namespace oxlan::darize {

// What the live watch does while a question waits; the loop sets it while it watches.
struct QuestionWatch {
  // One look at the held agent, whatever is new kept to be judged after the question; false
  // once the agent has been stopped.
  std::function<bool()> look;
  // Stops the agent, naming why (a freeze that could not be held, or broke).
  std::function<void(const std::string& reason)> stop;
  // Ends the run at its time-out, the question open then left without an answer.
  std::function<void()> time_out;
  // Whether acts seen while the question waited are still to be judged: the agent an answer
  // allowed is then held on for them.
  std::function<bool()> acts_waiting;
  // Set by the questions, for the loop once those acts are judged: lets an agent held on for
  // them go (`resume`), or forgets its hold (the agent was stopped).
  std::function<void(bool resume)> let_go;
  // Told once a question's hold of the agent is made (true), and just before it is let go so that
  // the agent runs again (false): meanwhile the agent does nothing the watch could miss.
  std::function<void(bool held)> held;
};

// The thread that puts questions to the person, one at a time, on the streams it was made with.
class QuestionDesk {
 public:
  explicit QuestionDesk(rule_forge::TerminalStreams streams);
  ~QuestionDesk();
  QuestionDesk(const QuestionDesk&) = delete;
  QuestionDesk& operator=(const QuestionDesk&) = delete;

  // Why the desk cannot ask (its thread could not be made); nothing when it can.
  const std::optional<std::string>& failure() const { return failure_; }
  // Puts `prompt`; the desk must be free.
  void put(const rule_forge::SupervisedPrompt& prompt);
  // The answer, taken off the desk once it is there; waits for it up to `wait`.
  std::optional<common::Expected<rule_forge::SupervisedDecision>> take(std::chrono::milliseconds wait);
  // Ends the open question, which then answers BLOCK.
  void end();

 private:
  void serve(const std::stop_token& stop);

  rule_forge::TerminalStreams streams_;
  std::optional<std::string> failure_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<rule_forge::SupervisedPrompt> prompt_;
  std::stop_source question_stop_;
  std::optional<common::Expected<rule_forge::SupervisedDecision>> answer_;
  std::jthread thread_;
};

// The agent a run's questions hold.
struct HeldAgent {
  // The running agent; none before it starts.
  std::function<AgentProcess*()> process;
  // Its container's name; empty on the host.
  std::function<std::string()> container_name;
};

// The prompt handler of a supervised run. Each question holds the agent's whole tree, and what
// it left behind, frozen (its container paused) until an answer that allows it; a refusal leaves
// it frozen for the QUARANTINE road that follows. One question at a time: what a look finds
// while a question waits is for the loop to judge once it is answered, the agent held on
// meanwhile.
class HeldQuestions {
 public:
  // Asks on `streams` (their stop token: the run's stop) while `seconds_left()` is above zero;
  // looks at the held agent every `look_interval` seconds, the first time at once.
  HeldQuestions(rule_forge::TerminalStreams streams, RunControl& control, HeldAgent agent,
                std::function<double()> seconds_left, double look_interval);

  common::Expected<std::optional<rule_forge::SupervisedDecision>> ask(const rule_forge::SupervisedPrompt& prompt);
  rule_forge::PromptHandler handler() {
    return [this](const rule_forge::SupervisedPrompt& prompt) { return ask(prompt); };
  }
  // Where the loop sets what it does while a question waits.
  QuestionWatch& watch() { return watch_; }

 private:
  // The hold of the question that shows.
  struct Hold {
    AgentProcess* agent = nullptr;
    std::string container;
    FrozenList frozen;
    bool stopped = false;    // the agent was stopped while the question waited
    bool timed_out = false;  // the run's time-out came before an answer
  };

  // Waits for the desk's answer, keeping the hold and the agent looked at.
  common::Expected<rule_forge::SupervisedDecision> wait(Hold& hold);
  void stop_agent(Hold& hold, const std::string& reason);
  // The run's time is up: the run ends as at its time-out. `asked`: a question was showing.
  common::Expected<std::optional<rule_forge::SupervisedDecision>> time_is_up(bool asked);
  void let_go(bool resume);

  QuestionDesk desk_;
  std::stop_token run_stop_;
  int output_fd_;
  RunControl& control_;
  HeldAgent agent_;
  std::function<double()> seconds_left_;
  std::chrono::milliseconds look_interval_;
  QuestionWatch watch_;
  Hold* held_ = nullptr;      // while a question holds the agent
  std::optional<Hold> kept_;  // an allowed agent held on for the acts the loop judges next
};

}  // namespace oxlan::darize
