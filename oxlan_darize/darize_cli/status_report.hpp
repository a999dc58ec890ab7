#pragma once
// `oxlan status`: a one-screen report of the protection layers and what they depend on.

#include <functional>
#include <iosfwd>

#include "common/console.hpp"
#include "common/context.hpp"
#include "notifications/manager.hpp"

namespace oxlan::darize {

// Where the report gets the alert manager: the process-wide one in the program, a test's own
// in tests. A failure (an exception) shows as "Not configured".
using ManagerSource = std::function<notifications::NotificationManager&()>;

// Writes the report. Python is the python3 found on PATH (the sample bot and the probes need
// it); the probes run it isolated from "/" with a 5-second limit. Container isolation is active
// only when the container engine's readiness check answers.
void print_status_report(std::ostream& out, const common::Palette& colours, const common::Context& context,
                         const ManagerSource& manager);

}  // namespace oxlan::darize
