#pragma once
// The signature memory's scripted self-demonstration (`oxlan-module kin_recall`).

#include <string>
#include <vector>

namespace oxlan::kin_recall {

// Runs the demonstration on a throw-away store; prints to standard output, logs to standard
// error. Answers the exit status.
int run_demo(const std::vector<std::string>& args);

}  // namespace oxlan::kin_recall
