#pragma once
// `oxlan-module darize`: a three-step demonstration of the policy-free engine.

#include <string>
#include <vector>

#include "common/context.hpp"

namespace oxlan::darize {

// Runs the engine in the given world; ignores its arguments. Every signal that would end the
// program (Ctrl+C, a kill, a closed terminal) stops the running task with everything it started
// and ends the demonstration there. Answers the exit status: 128 and the signal's number after
// a signal.
int run_demo(const common::Context& context, const std::vector<std::string>& args);

}  // namespace oxlan::darize
