#pragma once
// The container side of a monitored run: which image the agent runs in (the system's own cell
// image, built from its recipe on first use, else the stock Python image), the hardened
// `docker run` argument list, and the container's main process as the host sees it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.hpp"
#include "common/context.hpp"
#include "darize_engine/hardened_container.hpp"

namespace oxlan::darize {

inline constexpr std::string_view kFallbackImage = "python:3.12-slim";
inline constexpr std::string_view kCellRecipe = "Dockerfile.cell";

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
};

// `context` with `containers` as its container engine.
common::Context with_container_engine(const common::Context& context, common::ContainerEngine& containers);

// The first recipe that exists: "configs" beside the program's folder, "configs" inside it,
// then the per-user folder.
std::optional<std::filesystem::path> find_dockerfile_cell(const std::filesystem::path& program_dir,
                                                          const common::UserPaths& paths);

// The container engine's readiness, and the image for a container run when it is ready.
struct ImageChoice {
  common::EngineReadiness engine = common::EngineReadiness::kAbsent;
  std::optional<std::string> image;
};

// The image for a container run, or none when the container engine is not ready (the agent
// then runs on the host). Builds the cell image when it is missing and a recipe exists,
// printing "[DOCKER]" lines about the build; the build context is a fresh private folder that
// holds only a copy of the recipe, so nothing else of the recipe's folder (the per-user folder
// holds the alert settings) is ever sent to the engine.
ImageChoice resolve_docker_image(const common::Context& context, const std::filesystem::path& program_dir,
                                 std::ostream& out, const common::Palette& colours);

// The container's limits: memory in MB and CPU in percent of one CPU.
struct ContainerLimits {
  long long memory_mb = 512;
  double cpu_percent = 90.0;
};

// "oxlan-cell-<pid>-<epoch seconds>".
std::string container_name_for(long long own_pid, double now);

// The hardened `docker run` list: 20 fixed items (the agent runs as "oxlan" in the cell image,
// as "nobody" in any other, with a read-only root, no capabilities, no privilege escalation,
// 64 processes, the working folder mounted read-only) followed by the agent's command.
std::vector<std::string> container_command(const std::vector<std::string>& command, const std::string& image,
                                           const std::string& name, const ContainerLimits& limits, long long timeout,
                                           const std::filesystem::path& working_dir);

// The host pid of the container's main process, asked of `docker inspect` until it answers or
// `seconds` have passed (on the context's clock) or `gave_up` says to stop; nothing when it
// never answered.
std::optional<int> container_main_pid(const common::Context& context, const std::string& name, double seconds,
                                      const std::function<bool()>& gave_up);

}  // namespace oxlan::darize
