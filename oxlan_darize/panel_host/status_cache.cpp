/*
 * Callers and the maker_ thread talk through flags guarded by lock_: wanted_ asks for a report,
 * making_ marks one under way, attempts_ counts those that ended, and changed_ wakes both sides.
 * The lock is let go while status_report runs, so report() can hand out the kept report meanwhile.
 * The probes go through probe_context_, whose launcher polls ending_ and kills a child's group
 * once it is set.
 */
#include "panel_host/status_cache.hpp"

#include <chrono>
#include <exception>
#include <utility>

namespace oxlan::panel_host {

common::ProcessResult StatusCache::StoppableLauncher::run(const std::vector<std::string>& argv,
                                                          const common::ProcessOptions& options) {
  common::Expected<common::Subprocess> started = inner_.start(argv, options);
  if (!started) {
    common::ProcessResult failed;
    failed.status = started.error_code() == common::ProcessStatus::kNotFound ? common::ProcessStatus::kNotFound
                                                                             : common::ProcessStatus::kStartFailed;
    failed.error = started.error();
    return failed;
  }
  // The child's own deadline still holds (finish keeps to it).
  while (!started->wait_for(std::chrono::milliseconds(50))) {
    if (stop_.stop_requested()) {
      started->kill_group();
      break;
    }
  }
  return started->finish();
}

StatusCache::StatusCache(const common::Context& context, MonitorSource monitor)
    : context_(context),
      launcher_(context.launcher, ending_.get_token()),
      probe_context_{launcher_,     context.lookup,    context.containers, context.clock,    context.environment,
                     context.paths, context.proc_root, context.resolver,   context.host_name},
      monitor_(std::move(monitor)),
      maker_([this](const std::stop_token& stop) { make_reports(stop); }) {}

StatusCache::~StatusCache() {
  // This comes first: it makes the launcher kill a running child within about 50 ms, where the
  // join below would otherwise wait for that child to finish.
  ending_.request_stop();
  maker_.request_stop();
  if (maker_.joinable()) maker_.join();
}

void StatusCache::refresh() {
  {
    const std::lock_guard hold(lock_);
    if (making_ || wanted_) return;
    wanted_ = true;
  }
  changed_.notify_all();
}

std::optional<common::Json> StatusCache::report(std::stop_token stop) {
  std::unique_lock hold(lock_);
  if (!kept_) {
    // A report, or every attempt asked for until now ended without one.
    const std::uint64_t before = attempts_;
    wanted_ = true;
    changed_.notify_all();
    // A failed attempt ends the wait only when nothing more is asked for. If attempts_ is 4 and
    // one is under way, its failure makes 5 but wanted_ is still set, so the wait goes on to the
    // next end.
    changed_.wait(hold, stop, [&] { return kept_.has_value() || (attempts_ > before && !making_ && !wanted_); });
    return kept_;
  }
  if (!making_ && !wanted_ && context_.clock.monotonic() - kept_since_ >= kStatusMaxAgeSeconds) {
    wanted_ = true;
    changed_.notify_all();
  }
  return kept_;
}

void StatusCache::make_reports(const std::stop_token& stop) {
  std::unique_lock hold(lock_);
  for (;;) {
    changed_.wait(hold, stop, [this] { return wanted_; });
    if (stop.stop_requested()) return;
    wanted_ = false;
    making_ = true;
    const double begun = context_.clock.monotonic();
    hold.unlock();
    std::optional<common::Json> made;
    try {
      made = status_report(probe_context_, monitor_);
    } catch (const std::exception&) {
      // The kept report stays; a later request asks again.
    }
    hold.lock();
    if (made && !stop.stop_requested()) {
      kept_ = std::move(made);
      // The age counts from the start of the probes: begun at 100 and stored at 104, a report is
      // due for renewal at 115.
      kept_since_ = begun;
    }
    making_ = false;
    ++attempts_;
    changed_.notify_all();
  }
}

}  // namespace oxlan::panel_host
