#pragma once
// The first-run wizard's reading of the user's two answers.

#include <string_view>

#include "darize_engine/config.hpp"

namespace oxlan::darize {

// "1", "2", "3" after trimming choose relaxed, balanced, paranoid; empty or anything else balanced.
DarizeMode mode_from_answer(std::string_view answer);
// Only "n" (trimmed, any case) declines the community threat network.
bool joins_community(std::string_view answer);

}  // namespace oxlan::darize
