#include "common/context.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "common/paths.hpp"

namespace oxlan::common {

namespace fs = std::filesystem;

UserPaths::UserPaths(fs::path home) : home_(std::move(home)), oxlan_home_(home_ / ".oxlan") {}

ProcessResult SystemProcessLauncher::run(const std::vector<std::string>& argv, const ProcessOptions& options) {
  return run_process(argv, options);
}

Expected<Subprocess> SystemProcessLauncher::start(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult failure;
  std::optional<Subprocess> child = Subprocess::start(argv, options, &failure);
  if (!child) return Error{failure.error, static_cast<int>(failure.status)};
  return std::move(*child);
}

std::optional<std::string> SystemEnvironment::get(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> PathLookup::find(std::string_view program) const {
  return which(program);
}

DockerEngine::DockerEngine(ProcessLauncher& launcher, const ExecutableLookup& lookup)
    : launcher_(launcher), lookup_(lookup) {}

bool DockerEngine::command_available() const {
  return lookup_.find("docker").has_value();
}

EngineReadiness DockerEngine::ready(std::chrono::milliseconds within) {
  // A docker command line without a running engine behind it cannot run anything: such a
  // machine runs tasks on the host, as one without docker does. One that does not answer in
  // time is told apart, so no one is sent to install what is there.
  within = std::min<std::chrono::milliseconds>(within, kEngineProbeCap);
  if (ready_ && (*ready_ != EngineReadiness::kNotAnswering || within <= waited_)) return *ready_;
  if (!command_available()) {
    ready_ = EngineReadiness::kAbsent;
  } else if (within <= std::chrono::milliseconds::zero()) {
    return EngineReadiness::kNotAnswering;
  } else {
    ProcessOptions options;
    options.timeout = within;
    options.output_cap = 4096;
    const ProcessResult info = run({"info", "--format", "{{.ServerVersion}}"}, options);
    if (info.status == ProcessStatus::kTimedOut) {
      ready_ = EngineReadiness::kNotAnswering;
      waited_ = within;
    } else {
      ready_ = info.succeeded() ? EngineReadiness::kReady : EngineReadiness::kAbsent;
    }
  }
  return *ready_;
}

ProcessResult DockerEngine::run(const std::vector<std::string>& args, const ProcessOptions& options) {
  return launcher_.run(command(args), options);
}

std::vector<std::string> DockerEngine::command(const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("docker");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Context& system_context() {
  static SystemProcessLauncher launcher;
  static PathLookup lookup;
  static DockerEngine containers(launcher, lookup);
  static SystemEnvironment environment;
  static SystemNameResolver resolver;
  static Context context{launcher, lookup,   containers, system_clock(), environment, UserPaths(home_dir()),
                         "/proc",  &resolver};
  return context;
}

}  // namespace oxlan::common
