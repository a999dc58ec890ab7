// The `oxlan` command.
#include <string>
#include <vector>

#include "common/console.hpp"
#include "darize/handlers.hpp"

int main(int argc, char** argv) {
  oxlan::common::init_console();
  const std::vector<std::string> words(argv + 1, argv + argc);
  return oxlan::darize::run_main(words);
}
