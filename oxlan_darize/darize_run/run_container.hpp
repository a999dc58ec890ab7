#pragma once
// The container side of a monitored run: which image the agent runs in (the system's own cell
// image, built from its recipe on first use, else the stock Python image), the hardened
// `docker run` argument list, and the container's main process as the host sees it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.hpp"
#include "common/context.hpp"
#include "common/expected.hpp"
#include "darize_engine/hardened_container.hpp"
#include "darize_engine/run_bound_engine.hpp"

namespace oxlan::darize {

inline constexpr std::string_view kFallbackImage = "python:3.12-slim";
inline constexpr std::string_view kCellRecipe = "Dockerfile.cell";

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
// holds the alert settings) is ever sent to the engine. A build cut short by a stop requested on
// `interrupted` is said to be stopped, not timed out.
ImageChoice resolve_docker_image(const common::Context& context, const std::filesystem::path& program_dir,
                                 std::ostream& out, const common::Palette& colours, const std::stop_token& interrupted);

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

// The state the engine gives the container `name` ("running", "paused", "exited" ...): an empty
// text when the engine has no container of that name (run with "--rm", an ended one is removed),
// an error when the engine did not answer, or answered something that is no state. Waits 5 s at
// most.
common::Expected<std::string> container_status(const common::Context& context, const std::string& name);

// Whether the engine killed a process of the container `name` for want of memory between
// `since` and `until` (seconds since the epoch): its "oom" event, the notice that also sets the
// container's .State.OOMKilled. The engine's event log is asked, not the container: run with
// "--rm", it is gone with its state by the time its client has ended.
bool container_ran_out_of_memory(const common::Context& context, const std::string& name, double since, double until);

// What ending a container by its name found.
enum class ContainerEnd {
  kKilled,      // it ran, and is killed now
  kNotRunning,  // it had ended (or never started), or the engine has no container of that name
  kMayStillRun  // the engine did not say: it may still be running
};

// Ends the container `name`: `docker kill` by its name. When the kill is refused the engine's
// answer tells a container already gone or ended (the engine killed and removed it first, say
// for memory) from an engine that could not act; whatever is left of it under that name is then
// removed with force (`docker rm -f`), which also ends it should it run after all, and leaves
// nothing for a client to start. With `remove`, a container that was killed is removed that
// way too, rather than left to the engine's own removal. Each call waits 5 s at most.
ContainerEnd end_container(const common::Context& context, const std::string& name, bool remove);

}  // namespace oxlan::darize
