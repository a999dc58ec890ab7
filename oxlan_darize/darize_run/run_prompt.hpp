#pragma once
// The approval prompt of a supervised `darize run`: the terminal prompt, except that it waits
// for the person at most until the run's time-out, then answers block, so an unattended run
// cannot hang on a question nobody sees; and the agent is held while the question waits, so it
// cannot do its work while the watch waits for the answer.

#include <functional>
#include <string>

#include "darize_run/agent_process.hpp"
#include "darize_run/run_control.hpp"
#include "rule_forge/supervised.hpp"

namespace oxlan::darize {

// Asks on `streams` while `seconds_left()` is above zero; a prompt still open when it reaches
// zero (or asked after that) answers BLOCK. A prompt that cannot be shown or read answers BLOCK.
rule_forge::PromptHandler timed_terminal_prompt(rule_forge::TerminalStreams streams,
                                                std::function<double()> seconds_left);

// `ask` with the agent held while the person reads the question: its whole tree, and what it
// left behind, is frozen (its container paused) before the question is put, stays frozen while
// it waits (whatever is found running again is stopped again), and goes on only after an answer
// that allows it, or after a question that could not be put (the event is then denied, and the agent goes
// on as after any denial). A refusal (or no answer) leaves it frozen for the QUARANTINE road
// that follows it. `agent` answers the running agent, none before it starts; `container_name`
// its container's name, empty on the host.
rule_forge::PromptHandler frozen_while_asked(rule_forge::PromptHandler ask, RunControl& control,
                                             std::function<AgentProcess*()> agent,
                                             std::function<std::string()> container_name);

}  // namespace oxlan::darize
