// The `oxlan` command.
#include <string>
#include <vector>

#include "common/console.hpp"
#include "common/files.hpp"
#include "darize/handlers.hpp"

int main(int argc, char** argv) {
  oxlan::common::init_console();
  oxlan::common::ignore_file_size_signal();
  const std::vector<std::string> words(argv + 1, argv + argc);
  return oxlan::darize::run_main(words);
}
