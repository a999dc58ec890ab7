#pragma once
// The signature memory's scripted self-demonstration (`oxlan-module kin_recall`).

#include <string>
#include <vector>

#include "common/context.hpp"

namespace oxlan::kin_recall {

// Runs the demonstration on a throw-away store, with the context's clock; prints to standard
// output, logs to standard error. Answers the exit status.
int run_demo(const common::Context& context, const std::vector<std::string>& args);

}  // namespace oxlan::kin_recall
