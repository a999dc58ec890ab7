#pragma once
// The input scanner's scripted demonstration (`oxlan-module gate_probe`).

#include <string>
#include <vector>

namespace oxlan::gate_probe {

// Walks one scanner through a file, five URL and four command scenarios and prints each
// verdict; arguments are ignored. Answers the exit status (1 when a step failed).
int run_demo(const std::vector<std::string>& args);

}  // namespace oxlan::gate_probe
