// The `oxlan` command: the one place that builds the real outside world and hands it down.
#include <string>
#include <vector>

#include "common/console.hpp"
#include "common/context.hpp"
#include "darize/handlers.hpp"

int main(int argc, char** argv) {
  oxlan::common::init_console();
  const std::vector<std::string> words(argv + 1, argv + argc);
  return oxlan::darize::run_main(words, oxlan::common::system_context());
}
