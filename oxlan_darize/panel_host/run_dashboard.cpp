#include "panel_host/run_dashboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/scratch_folder.hpp"
#include "common/sigpipe_hold.hpp"
#include "common/withheld_variables.hpp"
#include "gate_probe/scanner.hpp"
#include "notifications/manager.hpp"
#include "panel_host/dashboard.hpp"
#include "proc_control/tree_hold.hpp"
#include "sensor/monitor_selection.hpp"

namespace oxlan::panel_host {

namespace {

const std::string kRule(56, '=');

// The banner is the only place the session token is shown: a dashboard whose standard output
// takes nothing could never be opened, and stops rather than serve. A reader that has gone is
// told as such, not by the signal its write would raise.
common::Expected<void> print_banner(std::ostream& out, const std::string& url) {
  int error = 0;
  {
    const common::SigpipeHold hold;
    errno = 0;
    out << "\n"
        << kRule << "\n"
        << "  OXLAN DARIZE \u2014 Dashboard\n"
        << kRule << "\n\n"
        << "  URL:    " << url << "\n"
        << "  (this URL carries a one-time session token \u2014 open it as-is)\n\n"
        << "  Open the URL above in your browser.\n"
        << "  Press Ctrl+C to stop the server.\n\n"
        << kRule << "\n\n";
    out.flush();
    error = errno;
  }
  if (out) return {};
  std::string message = "Could not show the dashboard's address on standard output";
  if (error != 0) message += std::string(": ") + std::strerror(error);
  return common::Error{message};
}

// How long the page that hands the URL to the browser stays on disk when no request carrying
// the token comes first: enough for a browser to start and read it.
constexpr double kBrowserPageSeconds = 10.0;
// How long the browser's one-time code may be exchanged: the page's time, and then the time to
// load the dashboard.
constexpr double kOpenerCodeSeconds = 30.0;

// The browser gets a page of our own that forwards to the dashboard with a one-time code: nothing
// appears on a command line, where every user of the machine could read it, and the token never
// stands in an address the browser records on disk. The page (and its private folder) goes as
// soon as the browser no longer needs it: at the first request that carries the token or the
// code, and at the latest kBrowserPageSeconds after it was written, so an agent started from the
// dashboard never finds it.
class BrowserPage {
 public:
  // Writes the page into `folder`, which the object then owns.
  BrowserPage(common::ScratchFolder folder, const std::string& url) {
    const std::filesystem::path page = folder.path() / "open.html";
    const std::string html =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"refresh\" content=\"0; url=" +
        url +
        "\"><title>Oxlan Darize</title></head>"
        "<body><script>location.replace(\"" +
        url +
        "\");</script>"
        "<a href=\"" +
        url + "\">Open the dashboard</a></body></html>\n";
    if (common::write_file_atomic(page, html, 0600)) {
      path_ = page;
      folder_.emplace(std::move(folder));
    }
  }
  BrowserPage(const BrowserPage&) = delete;
  BrowserPage& operator=(const BrowserPage&) = delete;

  // The page's path; none when it could not be written.
  const std::optional<std::filesystem::path>& path() const { return path_; }
  bool present() const {
    const std::lock_guard hold(lock_);
    return folder_.has_value();
  }
  // From any thread, more than once.
  void remove() {
    std::optional<common::ScratchFolder> going;
    {
      const std::lock_guard hold(lock_);
      going.swap(folder_);
    }
    if (going) (void)going->remove();
  }

 private:
  std::optional<std::filesystem::path> path_;
  mutable std::mutex lock_;
  std::optional<common::ScratchFolder> folder_;
};

std::optional<common::Subprocess> open_browser(const common::Context& context, const std::filesystem::path& page) {
  try {
    std::string program = context.environment.get("BROWSER").value_or("");
    if (program.empty()) program = "xdg-open";
    const std::optional<std::filesystem::path> found = context.lookup.find(program);
    if (!found) return std::nullopt;
    common::ProcessOptions options;
    options.output_cap = 16 * 1024;
    options.stop_leftovers = false;  // the browser it hands the page to lives on
    common::withhold_secrets(options);
    common::Expected<common::Subprocess> started = context.launcher.start({found->string(), page.string()}, options);
    if (!started) return std::nullopt;
    return std::move(*started);
  } catch (const std::exception&) {
    return std::nullopt;  // whatever happens, the printed URL is the way in
  }
}

// How long after the browser opener is reaped its time still covers new processes: the launcher
// counts a run's time in the clock ticks of the process table (a hundredth of a second), and
// ends it at the tick after the reaping.
constexpr double kOpenerTimeTail = 0.025;

// The program that hands the page to the browser, looked at from the dashboard's loop and from
// each run start. It is started to leave the browser it starts running, so while it runs, a
// process that leaves a run's tree for a session of its own could be the browser's, and an end
// of the run that has no cgroup of its own leaves it be. A run therefore starts only once an
// opener that has ended is reaped and its time is over.
class BrowserOpener {
 public:
  void set(std::optional<common::Subprocess> opener) {
    const std::lock_guard hold(lock_);
    opener_ = std::move(opener);
  }
  bool running() {
    const std::lock_guard hold(lock_);
    return opener_.has_value();
  }
  // Reaps the opener once it has ended (its pipes drained meanwhile).
  void look(common::Clock& clock) {
    const std::lock_guard hold(lock_);
    look_locked(clock);
  }
  // Before a run starts.
  void settle(common::Clock& clock) {
    const std::lock_guard hold(lock_);
    look_locked(clock);
    if (!reaped_at_) return;
    const double left = *reaped_at_ + kOpenerTimeTail - clock.monotonic();
    if (left > 0) clock.sleep(left);
    reaped_at_.reset();
  }

 private:
  void look_locked(common::Clock& clock) {
    if (opener_ && opener_->poll()) {
      opener_.reset();
      reaped_at_ = clock.monotonic();
    }
  }

  std::mutex lock_;
  std::optional<common::Subprocess> opener_;
  std::optional<double> reaped_at_;
};

}  // namespace

std::string dashboard_url(int port, std::string_view token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/#t=" + std::string(token);
}

std::string opener_url(int port, std::string_view code) {
  return "http://127.0.0.1:" + std::to_string(port) + "/#c=" + std::string(code);
}

common::Expected<void> run_dashboard(const common::Context& context, const DashboardRunOptions& options,
                                     std::ostream& out) {
  // The cgroups of runs that a dashboard killed with its keeper could not remove go before this
  // one starts any.
  proc_control::remove_abandoned_holds(context.proc_root);
  // Made before the dashboard, whose run starts look at it.
  BrowserOpener opener;
  // The state of one dashboard, made now rather than at program start.
  gate_probe::InputScanner scanner(context);
  notifications::NotificationManager& alerts = notifications::get_notification_manager(context);
  DashboardParts parts{notifications::real_delivery(context).bot_api,
                       [&context]() -> sensor::PlatformMonitor& { return sensor::get_platform_monitor(context); }};
  Dashboard dashboard(PanelServices{context, scanner, alerts}, std::move(parts));
  dashboard.set_session_token(make_session_token());
  // The probes of the status report run while the port is taken and the banner printed.
  dashboard.prepare_status();

  const int tries = std::clamp(65536 - options.port, 1, kPortTries);
  common::Expected<HttpServer> server = HttpServer::listen(options.port, tries, options.limits);
  if (!server) return server.take_error();
  const std::string url = dashboard_url(server->port(), dashboard.session_token());
  if (common::Expected<void> shown = print_banner(out, url); !shown) return shown;

  const std::string code = make_session_token();
  dashboard.set_opener_code(code, context.clock.monotonic() + kOpenerCodeSeconds);
  std::optional<BrowserPage> page;
  if (common::Expected<common::ScratchFolder> folder = common::make_private_folder(context.environment, "oxlan_ui_")) {
    page.emplace(std::move(*folder), opener_url(server->port(), code));
  }
  const double page_deadline = context.clock.monotonic() + kBrowserPageSeconds;
  // The browser has read the page once the dashboard sees the token.
  if (page) dashboard.on_token_accepted([&page] { page->remove(); });
  dashboard.before_run_start([&opener, &context] { opener.settle(context.clock); });
  if (page && page->path()) opener.set(open_browser(context, *page->path()));

  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0)
    return common::Error{std::string("Could not make a pipe: ") + std::strerror(errno)};
  // The run started from the page ends with the dashboard: it goes while the requests in hand
  // are finished, so that a run slow to end does not lengthen the stop.
  std::jthread ending_run;
  {
    std::jthread serving([&] {
      server->serve(dashboard, context.clock);
      const char end = 1;
      [[maybe_unused]] const ssize_t written = ::write(done[1], &end, 1);
    });
    int interrupts = options.interrupt_fd;
    for (;;) {
      pollfd entries[2] = {{done[0], POLLIN, 0}, {interrupts, POLLIN, 0}};
      // While the browser opener runs, look at it now and then so its pipes never fill; while
      // the browser's page is on disk, wake when its time is up.
      int wait_ms = opener.running() ? 500 : -1;
      if (page && page->present()) {
        const double left = page_deadline - context.clock.monotonic();
        if (left <= 0) {
          page->remove();
        } else {
          const int page_ms = static_cast<int>(std::min(left * 1000.0, 500.0)) + 1;
          wait_ms = wait_ms < 0 ? page_ms : std::min(wait_ms, page_ms);
        }
      }
      const int ready = ::poll(entries, interrupts >= 0 ? 2 : 1, wait_ms);
      if (ready < 0 && errno != EINTR) break;
      opener.look(context.clock);
      if (ready <= 0) continue;
      if (entries[0].revents != 0) break;
      if (entries[1].revents != 0) {
        char drained[512];
        if (::read(interrupts, drained, sizeof drained) <= 0) {
          interrupts = -1;  // nothing will ever come from it again
          continue;
        }
        out << "\n  Shutting down dashboard..." << std::endl;
        server->stop();
        if (!ending_run.joinable()) {
          try {
            ending_run = std::jthread([&dashboard] { dashboard.end_active_run(); });
          } catch (const std::system_error&) {
            // No thread: the run ends after the requests in hand.
          }
        }
      }
    }
    server->stop();
  }
  if (page) page->remove();
  ::close(done[0]);
  ::close(done[1]);
  if (ending_run.joinable()) ending_run.join();
  if (server->routes_running()) {
    // A route waits on something outside that keeps it past the stop's grace: what must not
    // outlive the dashboard goes now (a run that a request in hand started meanwhile too), the
    // rest with the process.
    dashboard.end_active_run();
    if (options.abandon) options.abandon();
  }
  return {};
}

}  // namespace oxlan::panel_host
