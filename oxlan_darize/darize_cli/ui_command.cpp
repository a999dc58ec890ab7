// `oxlan ui`: the local dashboard, until Ctrl+C or SIGTERM.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "common/standard_output.hpp"
#include "darize_cli/handlers.hpp"
#include "panel_host/run_dashboard.hpp"
#include "proc_control/undumpable.hpp"

namespace oxlan::darize {

int run_ui_command(const ParsedArgs& args, const common::Context& context) {
  // The session token lives in this process's memory while the operator's agents run as the
  // same user: none of them may read it there (/proc/PID/mem, a tracer) before one is started.
  if (const common::Expected<void> closed = proc_control::make_undumpable(); !closed) {
    return report_failure(closed.take_error());
  }
  // The interrupts are taken as events on the main thread: blocked in every thread (the
  // dashboard's are made after this), read from a signalfd. Children start with their own mask.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
  const int interrupt_fd = ::signalfd(-1, &interrupts, SFD_CLOEXEC);
  if (interrupt_fd < 0) {
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return report_failure(common::Error{std::string("Could not watch for interrupts: ") + std::strerror(error)});
  }
  panel_host::DashboardRunOptions options;
  options.port = args.port;
  options.interrupt_fd = interrupt_fd;
  // A route stuck on something outside (a mail server that trickles its reply) cannot be cut
  // short, and must not hold up the stop: the program ends without destroying what that route
  // still uses, as it does for an alert send that never finishes.
  options.abandon = [] {
    const int status = common::finish_standard_output("oxlan", 0);
    std::cerr << std::flush;
    std::fflush(nullptr);
    std::_Exit(status);
  };
  const common::Expected<void> served = panel_host::run_dashboard(context, options, std::cout);
  ::close(interrupt_fd);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (served) return 0;
  // Standard output that took no banner is the reason, said once: not again at the program's end.
  if (!common::standard_output_flushed()) return common::standard_output_lost("oxlan: error: " + served.error(), 1);
  return report_failure(served.take_error());
}

}  // namespace oxlan::darize
