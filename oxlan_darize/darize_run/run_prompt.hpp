#pragma once
// The approval prompt of a supervised `darize run`: the terminal prompt, except that it waits
// for the person at most until the run's time-out, then answers block, so an unattended run
// cannot hang on a question nobody sees.

#include <functional>

#include "rule_forge/supervised.hpp"

namespace oxlan::darize {

// Asks on `streams` while `seconds_left()` is above zero; a prompt still open when it reaches
// zero (or asked after that) answers BLOCK. A prompt that cannot be shown or read answers BLOCK.
rule_forge::PromptHandler timed_terminal_prompt(rule_forge::TerminalStreams streams,
                                                std::function<double()> seconds_left);

}  // namespace oxlan::darize
