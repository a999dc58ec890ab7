#pragma once
// The listing of `oxlan policies`: every policy of the table with its fingerprint, limits and
// rules, then the aliases that `--policy` accepts, a note on automatic selection and a usage line.

#include <iostream>
#include <vector>

#include "common/console.hpp"
#include "darize_run/policy_tables.hpp"

namespace oxlan::darize {

// Builds each entry's policy afresh and prints it. A failing factory ends the listing at that
// point: the lines already written stay and the error passes to the caller.
void print_policy_listing(const std::vector<PolicyEntry>& entries, const std::vector<PolicyAlias>& aliases,
                          std::ostream& out = std::cout, const common::Palette& colours = common::palette());

}  // namespace oxlan::darize
