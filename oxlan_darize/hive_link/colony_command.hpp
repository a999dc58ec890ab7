#pragma once
// The roads of `oxlan-colony`: the colony simulation, the node's status report and a live
// connection that prints the client's state every ten seconds until interrupted.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "hive_link/hive_link.hpp"

namespace oxlan::hive_link {

struct ColonyCommandIo {
  LineWriter& out;
  std::ostream& err;
  // Waits up to `seconds`; true when the user interrupted (Ctrl+C) meanwhile.
  std::function<bool(double seconds)> wait_interrupted;
};

// Parses `args` (without the program name) and runs one road; answers the exit status.
int run_colony_command(const std::vector<std::string>& args, const common::Context& context, ColonyCommandIo io);

// The status report's lines (the identity made and saved when there is none).
common::Expected<std::vector<std::string>> colony_status_lines(const common::Context& context);

}  // namespace oxlan::hive_link
