#pragma once
// The container engine as one run sees it: every call of the run fits into the run's time.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"

namespace oxlan::darize {

// How long a stop request (docker kill) may take past the end of the run it stops.
inline constexpr std::chrono::seconds kStopAllowance{3};

// The end of one run on a clock: what each outside call of the run may still take.
class RunDeadline {
 public:
  // Ends `seconds` from now on `clock`'s monotonic time.
  RunDeadline(const common::Clock& clock, double seconds);
  // Seconds left, never below zero.
  double seconds_left() const;
  // `cap` (none: no cap of its own) cut to the time left plus `past_end`, never below zero.
  std::chrono::milliseconds bound(std::optional<std::chrono::milliseconds> cap,
                                  std::chrono::milliseconds past_end = std::chrono::milliseconds::zero()) const;

 private:
  const common::Clock* clock_;
  double end_;
};

// The container engine as one run sees it: once the run's time has started, every call ends by
// the run's end, a stop request ("kill", "stop", "rm") up to kStopAllowance after it, and the
// readiness probe waits no longer than the time left. A call with no time left is not made: it
// answers kTimedOut at once.
class RunBoundEngine final : public common::ContainerEngine {
 public:
  RunBoundEngine(common::ContainerEngine& engine, const common::Clock& clock) : engine_(engine), clock_(clock) {}
  // The run's time starts now and lasts `seconds`.
  void start(double seconds) { deadline_.emplace(clock_, seconds); }
  // Once a stop is requested on `stop` (the run was interrupted) every call but a stop request
  // ends as at the run's end.
  void stop_on(std::stop_token stop) { stop_ = std::move(stop); }
  const std::optional<RunDeadline>& deadline() const { return deadline_; }

  using ContainerEngine::ready;
  common::EngineReadiness ready(std::chrono::milliseconds within) override;
  bool command_available() const override { return engine_.command_available(); }
  common::ProcessResult run(const std::vector<std::string>& args, const common::ProcessOptions& options) override;
  std::vector<std::string> command(const std::vector<std::string>& args) const override {
    return engine_.command(args);
  }

 private:
  common::ContainerEngine& engine_;
  const common::Clock& clock_;
  std::optional<RunDeadline> deadline_;
  std::stop_token stop_;
};

// `context` with `containers` as its container engine.
common::Context with_container_engine(const common::Context& context, common::ContainerEngine& containers);

}  // namespace oxlan::darize
