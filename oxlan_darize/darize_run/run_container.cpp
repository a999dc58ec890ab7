#include "darize_run/run_container.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "common/files.hpp"
#include "common/py_format.hpp"
#include "common/scratch_folder.hpp"
#include "common/text.hpp"

namespace oxlan::darize {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kProbeTimeout{5};
constexpr std::chrono::seconds kBuildTimeout{180};
constexpr std::chrono::seconds kInspectTimeout{5};
// Each `docker kill` or `docker rm -f` of a stop.
constexpr std::chrono::seconds kStopTimeout{5};
constexpr double kInspectPeriod = 0.1;
// What is kept of an image listing, a build's or a look-up's output: none needs more, and an
// engine that floods them costs no memory.
constexpr std::size_t kEngineOutputCap = 64u << 10;
// A container recipe is a short text; anything larger is not one.
constexpr std::size_t kRecipeCap = 1u << 20;

bool entry_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// The recipe's text: a regular file of at most kRecipeCap bytes, opened without blocking (a
// FIFO in its place must not hang the run).
std::optional<std::string> read_recipe(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string content;
    char buffer[16384];
    bool failed = false;
    while (content.size() <= kRecipeCap) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        failed = got < 0;
        break;
      }
      content.append(buffer, static_cast<std::size_t>(got));
    }
    if (!failed && content.size() <= kRecipeCap) text = std::move(content);
  }
  ::close(fd);
  return text;
}

// Every state the engine gives a container.
constexpr std::string_view kContainerStates[] = {"created",  "running", "paused", "restarting",
                                                 "removing", "exited",  "dead"};

// What the engine's refusal to stop a container says of it.
enum class Refusal {
  kNoSuchContainer,  // the engine has none of that name (any more)
  kNotRunning,       // it has ended (or never started), or is being removed already
  kOther             // the engine could not act, or did not answer: it may still run
};

Refusal refusal_of(const common::ProcessResult& answer) {
  // Only an answer the engine finished giving says anything; a cut-off one does not.
  if (answer.status != common::ProcessStatus::kExited) return Refusal::kOther;
  const std::string said = common::text::lower(common::text::decode_utf8_replace(answer.err + "\n" + answer.out));
  if (said.find("no such container") != std::string::npos) return Refusal::kNoSuchContainer;
  for (const std::string_view ended : {"is not running", "already in progress", "marked for removal"}) {
    if (said.find(ended) != std::string::npos) return Refusal::kNotRunning;
  }
  return Refusal::kOther;
}

void docker_line(std::ostream& out, const std::string& colour, const common::Palette& colours, std::string_view text) {
  out << "  " << colour << "[DOCKER]" << colours.reset << text << "\n";
  out.flush();
}

}  // namespace

std::optional<fs::path> find_dockerfile_cell(const fs::path& program_dir, const common::UserPaths& paths) {
  for (const fs::path& candidate :
       {program_dir.parent_path() / "configs" / kCellRecipe, program_dir / "configs" / kCellRecipe}) {
    if (entry_exists(candidate)) return candidate;
  }
  // The user's own recipe builds the agent's image: one that another user could have written
  // (or put in a folder they may write) is passed over, said in the line that names the fix.
  const fs::path own = paths.oxlan_home() / kCellRecipe;
  if (!entry_exists(own)) return std::nullopt;
  if (const common::Expected<common::ReadableFile> file = common::open_own_file(paths.oxlan_home(), own);
      !file && (file.error_code() == common::OwnFileError::kNotTrusted ||
                file.error_code() == std::errc::too_many_symbolic_link_levels)) {
    common::warn_untrusted(file.take_error());
    return std::nullopt;
  }
  return own;
}

ImageChoice resolve_docker_image(const common::Context& context, const fs::path& program_dir, std::ostream& out,
                                 const common::Palette& colours, const std::stop_token& interrupted) {
  // A docker command line without a running engine cannot run the agent: the host road then.
  ImageChoice choice;
  choice.engine = context.containers.ready();
  if (choice.engine != common::EngineReadiness::kReady) return choice;

  common::ProcessOptions probe;
  probe.timeout = kProbeTimeout;
  probe.output_cap = kEngineOutputCap;
  const common::ProcessResult listed = context.containers.run({"images", "-q", std::string(kCellImage)}, probe);
  if (listed.started() && !common::text::strip(common::text::decode_utf8_replace(listed.out)).empty()) {
    choice.image = std::string(kCellImage);
    return choice;
  }

  choice.image = std::string(kFallbackImage);
  const std::optional<fs::path> recipe = find_dockerfile_cell(program_dir, context.paths);
  if (!recipe) return choice;

  docker_line(out, colours.cyan, colours, " Building oxlan-cell image (first run, ~30s)...");
  const std::optional<std::string> text = read_recipe(*recipe);
  if (!text) return choice;
  // The build context: a fresh folder only we can read, removed with what it holds.
  const common::Expected<common::ScratchFolder> context_dir =
      common::ScratchFolder::make(common::temporary_root(context.environment), "oxlan-cell-build-");
  if (!context_dir) return choice;
  const fs::path copy = context_dir->path() / kCellRecipe;
  if (!common::write_file_atomic(copy, *text, 0600)) return choice;

  common::ProcessOptions build;
  build.timeout = kBuildTimeout;
  build.output_cap = kEngineOutputCap;
  const common::ProcessResult built = context.containers.run(
      {"build", "--force-rm", "-t", std::string(kCellImage), "-f", copy.string(), context_dir->path().string()}, build);
  if (built.status == common::ProcessStatus::kTimedOut && interrupted.stop_requested()) {
    docker_line(out, colours.yellow, colours, " Image build stopped: the run was interrupted");
  } else if (built.status == common::ProcessStatus::kTimedOut) {
    docker_line(out, colours.yellow, colours, " Image build timed out \u2014 using python:3.12-slim fallback");
  } else if (built.succeeded()) {
    docker_line(out, colours.green, colours, " Image built successfully");
    choice.image = std::string(kCellImage);
  } else if (built.started()) {
    docker_line(out, colours.yellow, colours, " Image build failed \u2014 using python:3.12-slim fallback");
  }
  return choice;
}

std::string container_name_for(long long own_pid, double now) {
  return "oxlan-cell-" + std::to_string(own_pid) + "-" + std::to_string(static_cast<long long>(now));
}

std::vector<std::string> container_command(const std::vector<std::string>& command, const std::string& image,
                                           const std::string& name, const ContainerLimits& limits, long long timeout,
                                           const fs::path& working_dir) {
  double cpus = limits.cpu_percent / 100.0;
  if (!(cpus > 0.1)) cpus = 0.1;
  HardenedContainer container;
  container.name = name;
  container.image = image;
  container.user = image == kCellImage ? "oxlan" : "nobody";
  container.memory_mb = limits.memory_mb;
  container.cpus = common::format_fixed(cpus, 2);
  container.stop_timeout = std::min<long long>(timeout, 30);
  container.workspace = working_dir;
  return hardened_run_arguments(container, command);
}

std::optional<int> container_main_pid(const common::Context& context, const std::string& name, double seconds,
                                      const std::function<bool()>& gave_up) {
  const double until = context.clock.monotonic() + seconds;
  common::ProcessOptions options;
  options.timeout = kInspectTimeout;
  options.output_cap = kEngineOutputCap;
  for (;;) {
    const common::ProcessResult inspected =
        context.containers.run({"inspect", "--format", "{{.State.Pid}}", name}, options);
    if (inspected.succeeded()) {
      const std::string_view text = common::text::strip(inspected.out);
      int pid = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
      if (error == std::errc() && end == text.data() + text.size() && pid > 1) return pid;
    }
    if (context.clock.monotonic() >= until || (gave_up && gave_up())) return std::nullopt;
    context.clock.sleep(kInspectPeriod);
  }
}

common::Expected<std::string> container_status(const common::Context& context, const std::string& name) {
  common::ProcessOptions options;
  options.timeout = kInspectTimeout;
  options.output_cap = kEngineOutputCap;
  const common::ProcessResult inspected =
      context.containers.run({"inspect", "--type", "container", "--format", "{{.State.Status}}", name}, options);
  if (!inspected.succeeded()) {
    if (refusal_of(inspected) == Refusal::kNoSuchContainer) return std::string();
    if (inspected.status == common::ProcessStatus::kTimedOut) return common::Error{"the engine did not answer in time"};
    // The engine's first line says why; the rest is the client's advice.
    const std::string said = common::text::decode_utf8_replace(inspected.err);
    const std::string first(common::text::strip(said.substr(0, said.find('\n'))));
    return common::Error{first.empty() ? std::string("the engine did not answer") : first};
  }
  const std::string status(common::text::strip(common::text::decode_utf8_replace(inspected.out)));
  for (const std::string_view known : kContainerStates) {
    if (status == known) return status;
  }
  return common::Error{"the engine gave no state for it"};
}

bool container_ran_out_of_memory(const common::Context& context, const std::string& name, double since, double until) {
  common::ProcessOptions options;
  options.timeout = kInspectTimeout;
  options.output_cap = kEngineOutputCap;
  // Both ends given: the engine answers from the events it has kept and returns at once.
  const common::ProcessResult listed = context.containers.run(
      {"events", "--since", common::format_fixed(since, 3), "--until", common::format_fixed(until, 3), "--filter",
       "container=" + name, "--filter", "event=oom", "--format", "{{.Action}}"},
      options);
  if (!listed.succeeded()) return false;
  for (const std::string& line : common::text::split(common::text::decode_utf8_replace(listed.out), "\n")) {
    if (common::text::strip(line) == "oom") return true;
  }
  return false;
}

ContainerEnd end_container(const common::Context& context, const std::string& name, bool remove) {
  if (!context.containers.command_available()) return ContainerEnd::kMayStillRun;
  common::ProcessOptions options;
  options.timeout = kStopTimeout;
  options.output_cap = kEngineOutputCap;
  const common::ProcessResult killed = context.containers.run({"kill", name}, options);
  if (killed.succeeded() && !remove) return ContainerEnd::kKilled;
  const Refusal kill_refusal = killed.succeeded() ? Refusal::kOther : refusal_of(killed);
  if (kill_refusal == Refusal::kNoSuchContainer) return ContainerEnd::kNotRunning;
  // The engine still knows the name, or could not say: removed with force, which kills what
  // still runs and leaves no stopped or never-started container behind.
  const common::ProcessResult removed = context.containers.run({"rm", "-f", name}, options);
  if (killed.succeeded()) return ContainerEnd::kKilled;
  if (kill_refusal == Refusal::kNotRunning) return ContainerEnd::kNotRunning;
  if (removed.succeeded()) return ContainerEnd::kKilled;
  return refusal_of(removed) == Refusal::kOther ? ContainerEnd::kMayStillRun : ContainerEnd::kNotRunning;
}

}  // namespace oxlan::darize
