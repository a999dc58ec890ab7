// The `oxlan` command: the one place that builds the real outside world and hands it down.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "common/context.hpp"
#include "common/files.hpp"
#include "common/standard_output.hpp"
#include "darize_cli/handlers.hpp"
#include "notifications/manager.hpp"
#include "proc_control/system_world.hpp"

#ifdef _WIN32
#include "sensor/windows_launcher.hpp"
#endif

namespace {

// A scan passes buffers of a megabyte (a file's head, its text, its lowered text) from step to
// step. Served from the heap rather than mapped one by one, their pages are reused instead of
// being mapped, faulted in and unmapped for each buffer.
constexpr int kHeapServedUpTo = 32 << 20;

}  // namespace

int main(int argc, char** argv) {
  if (const oxlan::common::Expected<void> standard = oxlan::common::open_null_on_closed_standard_descriptors();
      !standard) {
    std::cerr << "oxlan: " << standard.error() << std::endl;
    return 1;
  }
  // Output that cannot be written (a reader that has gone, a file past its size limit) is a
  // failure reported at the end, not a signal that ends the program mid-way.
  oxlan::common::ignore_write_signals();
#ifdef M_MMAP_THRESHOLD
  ::mallopt(M_MMAP_THRESHOLD, kHeapServedUpTo);
  ::mallopt(M_TRIM_THRESHOLD, kHeapServedUpTo);
#endif
#ifdef _WIN32
  oxlan::common::Context& world = oxlan::sensor::windows_system_context();
#else
  oxlan::common::Context& world = oxlan::proc_control::system_context();
#endif
  oxlan::common::init_console(world.environment);
  const std::vector<std::string> words(argv + 1, argv + argc);
  const int status = oxlan::darize::run_main(words, world);
  // A KILL is often the last thing a run does: its alert must still leave.
  const bool sends_finished = oxlan::notifications::finish_alert_sends(std::cout);
  // A report that could not be written is no success, whatever the command answered.
  const int ending = oxlan::common::finish_standard_output("oxlan", status);
  if (!sends_finished) {
    // A send still runs (one the run gave up on, a mail server that never answers): the program
    // ends without destroying its static objects and running its libraries' exit handlers
    // (OpenSSL's clean-up) under that thread.
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(ending);
  }
  return ending;
}
