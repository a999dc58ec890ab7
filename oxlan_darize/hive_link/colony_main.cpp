// oxlan-colony: the relay client's own command.
#include <csignal>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/files.hpp"
#include "common/standard_output.hpp"
#include "hive_link/colony_command.hpp"
#include "proc_control/system_world.hpp"

int main(int argc, char** argv) {
  if (const oxlan::common::Expected<void> standard = oxlan::common::open_null_on_closed_standard_descriptors();
      !standard) {
    std::cerr << "oxlan-colony: " << standard.error() << std::endl;
    return 1;
  }
  // Ctrl+C and termination are taken by sigtimedwait below, not by a handler: blocked here,
  // before any thread starts, so every thread inherits the mask.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);

  const std::vector<std::string> args(argv + 1, argv + argc);
  oxlan::hive_link::ColonyCommandIo io{oxlan::hive_link::standard_output_lines(), std::cerr, [&](double seconds) {
                                         timespec wait{};
                                         wait.tv_sec = static_cast<time_t>(seconds);
                                         wait.tv_nsec =
                                             static_cast<long>((seconds - static_cast<double>(wait.tv_sec)) * 1e9);
                                         return sigtimedwait(&interrupts, nullptr, &wait) > 0;
                                       }};
  const int status = oxlan::hive_link::run_colony_command(args, oxlan::proc_control::system_context(), io);
  // A status or a demonstration that could not be written is no success, whatever the command
  // answered.
  return oxlan::common::finish_standard_output("oxlan-colony", status);
}
