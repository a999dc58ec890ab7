// `oxlan ui`: the local dashboard, until a signal ends it (Ctrl+C, a kill, a closed terminal).
#include <fcntl.h>
#include <signal.h>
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
#include "proc_control/interrupt_watch.hpp"
#include "proc_control/undumpable.hpp"

namespace oxlan::darize {

namespace {

// The two ends of the pipe the watch wakes the dashboard's wait on.
class WakePipe {
 public:
  WakePipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) {
      error_ = errno;
      ends_[0] = ends_[1] = -1;
      return;
    }
    // The watch never waits on a dashboard slow to read.
    static_cast<void>(::fcntl(ends_[1], F_SETFL, O_NONBLOCK));
  }
  ~WakePipe() {
    for (const int end : ends_) {
      if (end >= 0) ::close(end);
    }
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  int error() const { return error_; }
  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }

 private:
  int ends_[2] = {-1, -1};
  int error_ = 0;
};

}  // namespace

int run_ui_command(const ParsedArgs& args, const common::Context& context) {
  // The session token lives in this process's memory while the operator's agents run as the
  // same user: none of them may read it there (/proc/PID/mem, a tracer) before one is started.
  if (const common::Expected<void> closed = proc_control::make_undumpable(); !closed) {
    return report_failure(closed.take_error());
  }
  const WakePipe wake;
  if (wake.error() != 0) {
    return report_failure(common::Error{std::string("Could not watch for interrupts: ") + std::strerror(wake.error())});
  }
  common::Expected<void> served;
  {
    // Every signal that would end the program, but SIGKILL: each stops the dashboard as Ctrl+C
    // does, so that none ends it with the run started from the page left running, unwatched, and
    // the browser's page left on disk. The terminal's stop signals keep their own meaning: the
    // dashboard stops and goes on with `fg`. Made before the dashboard starts any thread, so
    // that every thread leaves these signals to the watch; one that comes before the dashboard
    // waits is waited on all the same.
    proc_control::InterruptWatch interrupts(proc_control::terminating_signals());
    interrupts.wake_on_each(wake.write_end());
    panel_host::DashboardRunOptions options;
    options.port = args.port;
    options.interrupt_fd = wake.read_end();
    // A route stuck on something outside (a mail server that trickles its reply) cannot be cut
    // short, and must not hold up the stop: the program ends without destroying what that route
    // still uses, as it does for an alert send that never finishes.
    options.abandon = [] {
      const int status = common::finish_standard_output("oxlan", 0);
      std::cerr << std::flush;
      std::fflush(nullptr);
      std::_Exit(status);
    };
    served = panel_host::run_dashboard(context, options, std::cout);
    interrupts.wake_on_each(-1);
  }
  if (served) return 0;
  // Standard output that took no banner is the reason, said once: not again at the program's end.
  if (!common::standard_output_flushed()) return common::standard_output_lost("oxlan: error: " + served.error(), 1);
  return report_failure(served.take_error());
}

}  // namespace oxlan::darize
