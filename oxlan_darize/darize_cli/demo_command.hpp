#pragma once
// `oxlan demo`: sixteen fixed scenarios, fourteen through the one-shot scan front and two
// through the behavioural detector, each with its expected outcome, and the final scorecard.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "common/context.hpp"
#include "common/expected.hpp"
#include "darize_cli/scan_report.hpp"
#include "darize_engine/interruption.hpp"

namespace oxlan::darize {

// "threat" or "safe" for each scenario, in the order they run.
const std::vector<std::string>& demo_expected_outcomes();

// The whole demonstration on `out`, answering 0 once its scorecard is printed. A stop asked on
// `interruption` ends it at the end of the step it is in, without the scorecard: its temporary
// folder is removed, a line says so, and the answer is the interruption's status. A failure of a
// file, the archive or a scan ends it (after its temporary folder is removed) without the
// scorecard and is answered.
common::Expected<int> run_demo(const common::Context& context, std::ostream& out, const common::Palette& colours,
                               const Interruption& interruption);

// The two anomaly scenarios on their own, each printing its outcome line and answering its
// scorecard record.
ScenarioRecord run_loop_scenario(const common::Context& context, std::ostream& out, const common::Palette& colours);
ScenarioRecord run_rate_spike_scenario(const common::Context& context, std::ostream& out,
                                       const common::Palette& colours);

}  // namespace oxlan::darize
