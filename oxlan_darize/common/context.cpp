#include "common/context.hpp"

#include <chrono>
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

std::optional<fs::path> PathLookup::find(std::string_view program) const {
  return which(program);
}

DockerEngine::DockerEngine(ProcessLauncher& launcher, const ExecutableLookup& lookup)
    : launcher_(launcher), lookup_(lookup) {}

bool DockerEngine::command_available() const {
  return lookup_.find("docker").has_value();
}

bool DockerEngine::ready() {
  // A docker command line without a running engine behind it cannot run anything: such a
  // machine runs tasks on the host, as one without docker does.
  if (!ready_) {
    if (!command_available()) {
      ready_ = false;
    } else {
      ProcessOptions options;
      options.timeout = std::chrono::seconds(5);
      ready_ = run({"info", "--format", "{{.ServerVersion}}"}, options).succeeded();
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
  static Context context{launcher, lookup, containers, system_clock(), UserPaths(home_dir()), "/proc"};
  return context;
}

}  // namespace oxlan::common
