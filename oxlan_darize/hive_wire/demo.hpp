#pragma once
// The colony threat protocol's scripted self-demonstration (`oxlan-module hive_wire`): three
// gossip engines in memory, one signed record, duplicates, an untrusted sender, an expired
// record and the false-positive penalty.

#include <ostream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"

namespace oxlan::hive_wire {

// Prints the transcript to `out`, with `clock` for the records' times and the reputations;
// log records go to standard error.
void demo(std::ostream& out, const common::Clock& clock);

// The program entry: runs demo() on standard output with the context's clock. Answers the
// exit status.
int run_demo(const common::Context& context, const std::vector<std::string>& args);

}  // namespace oxlan::hive_wire
