#pragma once
// `oxlan-module darize`: a three-step demonstration of the policy-free engine.

#include <string>
#include <vector>

namespace oxlan::darize {

// Ignores its arguments; answers the exit status.
int run_demo(const std::vector<std::string>& args);

}  // namespace oxlan::darize
