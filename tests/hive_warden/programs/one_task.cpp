// One task of the orchestrator as a program of its own, which a test may end as it likes (a
// SIGKILL mid-task): `oxlan_test_warden TIMEOUT PROGRAM [ARGS...]` runs PROGRAM ARGS as a task of
// an orchestrator with no defence layer, in the real world (the real launcher, /proc, TMPDIR),
// and prints the task's final status. Exit status 2 for a wrong call.
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "hive_warden/layers.hpp"
#include "hive_warden/task_records.hpp"
#include "hive_warden/warden.hpp"
#include "proc_control/system_world.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: oxlan_test_warden TIMEOUT PROGRAM [ARGS...]\n";
    return 2;
  }
  double timeout = 0;
  try {
    timeout = std::stod(argv[1]);
  } catch (const std::exception&) {
    std::cerr << "not a time-out: " << argv[1] << "\n";
    return 2;
  }
  const std::vector<std::string> command(argv + 2, argv + argc);
  oxlan::hive_warden::HiveWarden warden(oxlan::proc_control::system_context(), oxlan::hive_warden::Layers::none(),
                                        "test_node");
  const oxlan::hive_warden::TaskResult result = warden.run_task(command, std::nullopt, timeout);
  std::cout << oxlan::hive_warden::to_string(result.status) << "\n";
  return 0;
}
