// oxlan-colony: the relay client's own command.
#include <poll.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/files.hpp"
#include "common/standard_output.hpp"
#include "hive_link/colony_command.hpp"
#include "proc_control/interrupt_watch.hpp"
#include "proc_control/system_world.hpp"

namespace {

// Whether standard output is a pipe or socket whose reader has gone: a connection's status lines
// would never be read again, and it ends as at Ctrl+C (the program's end says the output was
// lost). A full disk, which may yet free up, leaves it connected.
bool output_reader_gone() {
  pollfd output{STDOUT_FILENO, 0, 0};
  return ::poll(&output, 1, 0) == 1 && (output.revents & POLLERR) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const oxlan::common::Expected<void> standard = oxlan::common::open_null_on_closed_standard_descriptors();
      !standard) {
    std::cerr << "oxlan-colony: " << standard.error() << std::endl;
    return 1;
  }
  // Output that cannot be written (a reader that has gone, a file past its size limit) is a
  // failure reported at the end, not a signal that ends the program mid-way.
  oxlan::common::ignore_write_signals();
  // Ctrl+C, a kill, a closed terminal (every signal but SIGKILL that would end the program) ends
  // a connection's wait below, and the connection with it, as Ctrl+C does: the client stops and
  // the program ends with its own status. Taken by the watch from here, before any thread
  // starts, so every thread leaves them to it.
  oxlan::proc_control::InterruptWatch interrupts(oxlan::proc_control::terminating_signals());
  oxlan::common::Context& world = oxlan::proc_control::system_context();

  const std::vector<std::string> args(argv + 1, argv + argc);
  oxlan::hive_link::ColonyCommandIo io{oxlan::hive_link::standard_output_lines(), std::cerr, [&](double seconds) {
                                         if (output_reader_gone()) return true;
                                         return !oxlan::proc_control::pause_unless_stopped(world.clock, seconds,
                                                                                           interrupts.token());
                                       }};
  const int status = oxlan::hive_link::run_colony_command(args, world, io);
  // A status or a demonstration that could not be written is no success, whatever the command
  // answered.
  return oxlan::common::finish_standard_output("oxlan-colony", status);
}
