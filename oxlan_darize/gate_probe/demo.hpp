#pragma once
// The input scanner's scripted demonstration (`oxlan-module gate_probe`).

#include <string>
#include <vector>

#include "common/context.hpp"

namespace oxlan::gate_probe {

// Walks one scanner through a file, five URL and four command scenarios and prints each
// verdict, in the given world (its signature store and clock); arguments are ignored. Answers
// the exit status (1 when a step failed).
int run_demo(const common::Context& context, const std::vector<std::string>& args);

}  // namespace oxlan::gate_probe
