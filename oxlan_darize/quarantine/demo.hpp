#pragma once
// The quarantine's scripted demonstration (`oxlan-module quarantine`): three held containers
// (a high-risk one, a false positive, one an operator kills), scored from written facts, and
// the manager's statistics.

#include <ostream>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "quarantine/manager.hpp"

namespace oxlan::quarantine {

// Prints the demonstration to `out`; the manager works over `context`, archives into its
// ~/.oxlan/quarantine and raises its alerts through `alerts` (none: the process-wide manager).
void demo(std::ostream& out, const common::Context& context, notifications::NotificationManager* alerts);

// Logs at INFO to standard error and runs the demonstration on the running system. Arguments
// are ignored.
int run_demo(const common::Context& context, const std::vector<std::string>& args);

}  // namespace oxlan::quarantine
