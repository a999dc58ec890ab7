/*
 * Wraps a container engine so that the calls of one run share a deadline. Once start() has set it,
 * run() cuts a copy of the caller's options to the time left and forwards the call, or answers
 * kTimedOut itself when nothing is left. Before start(), run() forwards the options untouched, so
 * a token given to stop_on() has no effect yet.
 */
#include "darize_engine/run_bound_engine.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>

namespace oxlan::darize {

namespace {

// Sub-commands that stop a container: they may run a little past the run's end.
constexpr std::string_view kStopCommands[] = {"kill", "stop", "rm"};

}  // namespace

RunDeadline::RunDeadline(const common::Clock& clock, double seconds)
    : clock_(&clock), end_(clock.monotonic() + std::max(seconds, 0.0)) {}

double RunDeadline::seconds_left() const {
  return std::max(end_ - clock_->monotonic(), 0.0);
}

std::chrono::milliseconds RunDeadline::bound(std::optional<std::chrono::milliseconds> cap,
                                             std::chrono::milliseconds past_end) const {
  // Not clamped at zero first, unlike seconds_left(), so time already past the end uses up the
  // allowance: 1 s after the end, an uncapped kill with 3 s allowed gets 2000 ms.
  const double left = end_ - clock_->monotonic() + std::chrono::duration<double>(past_end).count();
  // Far beyond any cap (a century), and well inside the range of the millisecond count.
  const double milliseconds = std::clamp(std::floor(left * 1000.0), 0.0, 3.2e12);
  const std::chrono::milliseconds within(static_cast<long long>(milliseconds));
  return cap ? std::clamp(*cap, std::chrono::milliseconds::zero(), within) : within;
}

common::EngineReadiness RunBoundEngine::ready(std::chrono::milliseconds within) {
  return engine_.ready(deadline_ ? deadline_->bound(within) : within);
}

common::ProcessResult RunBoundEngine::run(const std::vector<std::string>& args, const common::ProcessOptions& options) {
  if (!deadline_) return engine_.run(args, options);
  const bool stops = !args.empty() && std::find(std::begin(kStopCommands), std::end(kStopCommands), args.front()) !=
                                          std::end(kStopCommands);
  common::ProcessOptions bounded = options;
  bounded.timeout = deadline_->bound(options.timeout, stops ? kStopAllowance : std::chrono::milliseconds::zero());
  // Replaces whatever token the caller put in the options. Stop commands keep the caller's own, so
  // a kill can still go out after the run was interrupted.
  if (!stops && stop_.stop_possible()) bounded.stop = stop_;
  // bound() rounds down, so less than a millisecond left counts as zero and ends here.
  if (*bounded.timeout <= std::chrono::milliseconds::zero() || bounded.stop.stop_requested()) {
    common::ProcessResult over;
    over.status = common::ProcessStatus::kTimedOut;
    over.error =
        bounded.stop.stop_requested() ? "not asked: the run was interrupted" : "not asked: the run's time is over";
    return over;
  }
  return engine_.run(args, bounded);
}

common::Context with_container_engine(const common::Context& context, common::ContainerEngine& containers) {
  return common::Context{context.launcher,    context.lookup, containers,        context.clock,
                         context.environment, context.paths,  context.proc_root, context.resolver};
}

}  // namespace oxlan::darize
