#pragma once
// The orchestrator's scripted demonstration (`oxlan-module hive_warden`): task type detection
// on five sample commands, a quick run and one killed at its time-out, the registered policies
// and the statistics.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/json_text.hpp"
#include "hive_warden/layers.hpp"

namespace oxlan::hive_warden {

// Prints the report to `out` with an orchestrator over `context` and `layers`; log records go
// to standard error (INFO, unless logging was set up before).
void demo(std::ostream& out, const common::Context& context, Layers layers);

// The program entry: demo() on standard output with every layer of the build. Arguments are
// ignored. Answers the exit status.
int run_demo(const common::Context& context, const std::vector<std::string>& args);

// One detection row: "  MARK COMMAND → TYPE", the command text cut or padded to 40 characters.
std::string detection_line(const std::vector<std::string>& command, std::string_view detected,
                           std::string_view expected);
// One policy row: "  NAME | N rules | hash=H", the name padded (never cut) to 30 characters.
std::string policy_line(const common::Json& summary);
// The statistics, one line per entry; a map value unfolded one level.
std::string stats_lines(const common::Json& stats);

}  // namespace oxlan::hive_warden
