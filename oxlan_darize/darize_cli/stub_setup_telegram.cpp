// A road this build does not offer yet: it says so and ends with status 1.
#include "darize_cli/handlers.hpp"

namespace oxlan::darize {

int run_setup_telegram(const common::Context&) {
  return not_available("setup telegram");
}

}  // namespace oxlan::darize
