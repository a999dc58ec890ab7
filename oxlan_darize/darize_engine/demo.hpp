#pragma once
// `oxlan-module darize`: a three-step demonstration of the policy-free engine.

#include <string>
#include <vector>

#include "common/context.hpp"

namespace oxlan::darize {

// Runs the engine in the given world; ignores its arguments. Answers the exit status.
int run_demo(const common::Context& context, const std::vector<std::string>& args);

}  // namespace oxlan::darize
