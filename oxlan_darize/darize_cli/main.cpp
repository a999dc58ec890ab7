// The `oxlan` command: the one place that builds the real outside world and hands it down.
#include <string>
#include <vector>

#include "common/console.hpp"
#include "common/context.hpp"
#include "common/files.hpp"
#include "darize_cli/handlers.hpp"
#include "proc_control/system_world.hpp"

int main(int argc, char** argv) {
  oxlan::common::init_console();
  oxlan::common::ignore_file_size_signal();
  const std::vector<std::string> words(argv + 1, argv + argc);
  return oxlan::darize::run_main(words, oxlan::proc_control::system_context());
}
