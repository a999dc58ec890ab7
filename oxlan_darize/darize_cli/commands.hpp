#pragma once
// The sub-commands of `oxlan` that this build offers: one table that both the grammar (and so
// the help) and the dispatch read, so a road that is not built is neither listed nor reachable.

#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "darize_cli/cli.hpp"

namespace oxlan::darize {

using CommandHandler = int (*)(const ParsedArgs& args, const common::Context& context);

struct Command {
  std::string_view name;
  std::string_view help;  // the line the top-level help shows
  CommandHandler handler;
};

// In the order the help lists them.
const std::vector<Command>& commands();

// The entry named `name`, or nullptr.
const Command* find_command(std::string_view name);

}  // namespace oxlan::darize
