#pragma once
// `oxlan-module rule_forge`: the policy library's short self-test.

#include <iosfwd>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "rule_forge/model.hpp"

namespace oxlan::rule_forge {

// Judges five fixed events against the web-scraping policy and prints one block per event.
int run_demo(const common::Context& context, const std::vector<std::string>& args);
// One block: "  [VERDICT   ] category        -> target", the "Rule:" line when there is a
// rule text, and an empty line.
std::string format_self_test_block(const PolicyDecision& decision);
// The same, writing to `out` and reporting a failure on `err`; `clock` stamps the events.
int run_self_test(const common::Clock& clock, std::ostream& out, std::ostream& err);

}  // namespace oxlan::rule_forge
