#pragma once
// GET /api/status without waiting on its probes: the report (status_report.hpp) is made on a
// thread of its own and kept. A request answers the kept report at once and, when it is older
// than kStatusMaxAgeSeconds, has a new one made beside it; only a request that comes before any
// report was made waits for the first one. The report's programs (python3 and its Playwright)
// run as watched children, so that the dashboard's end ends them instead of waiting for them.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/json_text.hpp"
#include "panel_host/status_report.hpp"

namespace oxlan::panel_host {

// How old a kept report may be before a request has a new one made (the container engine or
// Playwright may have come or gone meanwhile).
inline constexpr double kStatusMaxAgeSeconds = 15.0;

class StatusCache {
 public:
  // `context` outlives the cache; `monitor` is asked on the cache's thread.
  StatusCache(const common::Context& context, MonitorSource monitor);
  // Waits for a report being made.
  ~StatusCache();
  StatusCache(const StatusCache&) = delete;
  StatusCache& operator=(const StatusCache&) = delete;

  // Has a report made, without waiting for it.
  void refresh();
  // The kept report, as above, from any thread. None when the first report could not be made,
  // or `stop` came while waiting for it.
  std::optional<common::Json> report(std::stop_token stop);

 private:
  // The context's launcher, with every run ended once the cache goes.
  class StoppableLauncher : public common::ProcessLauncher {
   public:
    StoppableLauncher(common::ProcessLauncher& inner, std::stop_token stop) : inner_(inner), stop_(std::move(stop)) {}
    common::ProcessResult run(const std::vector<std::string>& argv, const common::ProcessOptions& options) override;
    common::Expected<common::Subprocess> start(const std::vector<std::string>& argv,
                                               const common::ProcessOptions& options) override {
      return inner_.start(argv, options);
    }

   private:
    common::ProcessLauncher& inner_;
    std::stop_token stop_;
  };

  void make_reports(const std::stop_token& stop);

  const common::Context& context_;
  std::stop_source ending_;
  StoppableLauncher launcher_;
  const common::Context probe_context_;
  MonitorSource monitor_;
  std::mutex lock_;
  std::condition_variable_any changed_;
  std::optional<common::Json> kept_;
  double kept_since_ = 0.0;  // when the kept report was begun (the context's monotonic clock)
  std::uint64_t attempts_ = 0;
  bool wanted_ = false;
  bool making_ = false;
  std::jthread maker_;  // last: it goes first
};

}  // namespace oxlan::panel_host
