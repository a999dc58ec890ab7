// The `oxlan` command: the one place that builds the real outside world and hands it down.
#include <iostream>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "common/context.hpp"
#include "common/files.hpp"
#include "darize_cli/handlers.hpp"
#include "notifications/manager.hpp"

int main(int argc, char** argv) {
  oxlan::common::init_console();
  oxlan::common::ignore_file_size_signal();
  const std::vector<std::string> words(argv + 1, argv + argc);
  const int status = oxlan::darize::run_main(words, oxlan::common::system_context());
  // A KILL is often the last thing a run does: its alert must still leave.
  oxlan::notifications::finish_alert_sends(std::cout);
  return status;
}
