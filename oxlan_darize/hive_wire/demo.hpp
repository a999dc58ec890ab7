#pragma once
// The colony threat protocol's scripted self-demonstration (`oxlan-module hive_wire`): three
// gossip engines in memory, one signed record, duplicates, an untrusted sender, an expired
// record and the false-positive penalty.

#include <ostream>
#include <string>
#include <vector>

namespace oxlan::hive_wire {

// Prints the transcript to `out`; log records go to standard error.
void demo(std::ostream& out);

// The program entry: runs demo() on standard output. Answers the exit status.
int run_demo(const std::vector<std::string>& args);

}  // namespace oxlan::hive_wire
