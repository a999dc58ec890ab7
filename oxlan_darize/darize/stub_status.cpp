// A road this build does not offer yet: it says so and ends with status 1.
#include "darize/handlers.hpp"

namespace oxlan::darize {

int run_status_command() { return not_available("status"); }

}  // namespace oxlan::darize
