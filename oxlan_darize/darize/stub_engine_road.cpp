// A road this build does not offer yet: it says so and ends with status 1.
#include "darize/handlers.hpp"

namespace oxlan::darize {

int run_engine_road(const ParsedArgs&) { return not_available("darize"); }

}  // namespace oxlan::darize
