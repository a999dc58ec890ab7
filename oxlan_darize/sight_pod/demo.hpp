#pragma once
// The browser cell's scripted demonstration (`oxlan-module sight_pod`).

#include <iosfwd>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"

namespace oxlan::sight_pod {

// Shows the presets, the page-text analyzer, the CPU grace-period monitor (fed samples around
// the clock's current time), the OpenClaw wrapper and the container recipe. It starts no
// process and touches no file or network; logging is set up on standard error.
void demo(std::ostream& out, const common::Clock& clock);

// The program entry: runs demo() on standard output with the context's clock; arguments are
// ignored. Answers the exit status (1 when a step failed).
int run_demo(const common::Context& context, const std::vector<std::string>& args);

}  // namespace oxlan::sight_pod
