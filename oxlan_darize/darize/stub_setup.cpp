// A road this build does not offer yet: it says so and ends with status 1.
#include <cstdlib>

#include "darize/handlers.hpp"

namespace oxlan::darize {

int create_desktop_shortcut() { return not_available("setup"); }

DarizeConfig first_run_setup() {
  not_available("setup");
  std::exit(1);
}

}  // namespace oxlan::darize
