// A road this build does not offer yet: it says so and ends with status 1.
#include "darize/handlers.hpp"

namespace oxlan::darize {

int run_darize_run_command(const std::vector<std::string>&, const common::Context&, int,
                           const std::optional<std::string>&, const std::optional<std::string>&) {
  return not_available("darize run");
}

}  // namespace oxlan::darize
