// A road this build does not offer yet: it says so and ends with status 1.
#include "darize/handlers.hpp"

namespace oxlan::darize {

int run_demo_command(const ParsedArgs&) { return not_available("demo"); }

}  // namespace oxlan::darize
