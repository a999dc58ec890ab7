#pragma once
// The orchestrator's scripted demonstration (`oxlan-module hive_warden`): task type detection
// on five sample commands, a quick run and one killed at its time-out, the registered policies
// and the statistics.

#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/json_text.hpp"
#include "hive_warden/layers.hpp"

namespace oxlan::hive_warden {

// Prints the report to `out` with an orchestrator over `context` and `layers`; log records go
// to standard error (INFO, unless logging was set up before). A stop requested on `stop` ends
// the running task as its time-out would and the report after that task's lines: false then.
bool demo(std::ostream& out, const common::Context& context, Layers layers, std::stop_token stop = {});

// The program entry: demo() on standard output with every layer of the build. Arguments are
// ignored. Every signal that would end the program (Ctrl+C, a kill, a closed terminal) ends the
// demonstration instead, with its task stopped and the task's folder removed, and says so.
// Answers the exit status: 128 and the signal's number after a signal.
int run_demo(const common::Context& context, const std::vector<std::string>& args);

// One detection row: "  MARK COMMAND → TYPE", the command text cut or padded to 40 characters.
std::string detection_line(const std::vector<std::string>& command, std::string_view detected,
                           std::string_view expected);
// One policy row: "  NAME | N rules | hash=H", the name padded (never cut) to 30 characters.
std::string policy_line(const common::Json& summary);
// The statistics, one line per entry; a map value unfolded one level.
std::string stats_lines(const common::Json& stats);

}  // namespace oxlan::hive_warden
