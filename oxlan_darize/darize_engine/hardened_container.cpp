/*
 * Flattens one HardenedContainer into the argument list of a `docker run`, one element per
 * argument, with nothing quoted or joined for a shell.
 */
#include "darize_engine/hardened_container.hpp"

namespace oxlan::darize {

std::vector<std::string> hardened_run_arguments(const HardenedContainer& container,
                                                const std::vector<std::string>& command) {
  std::vector<std::string> argv = {"docker",       "run",         "--rm",    "--name",
                                   container.name, "--read-only", "--tmpfs", "/tmp:size=64m,noexec"};
  if (container.workspace) {
    argv.insert(argv.end(), {"-v", container.workspace->string() + ":/workspace:ro", "-w", "/workspace"});
  }
  argv.insert(argv.end(),
              {"--memory=" + std::to_string(container.memory_mb) + "m", "--cpus=" + container.cpus, "--pids-limit=64",
               "--security-opt=no-new-privileges:true", "--cap-drop=ALL", "--user=" + container.user});
  if (!container.network) argv.emplace_back("--network=none");
  argv.push_back("--stop-timeout=" + std::to_string(container.stop_timeout));
  // Docker takes everything after the image as the command to run inside, so every option has to
  // be added before this line; one added later would reach the contained program instead.
  argv.push_back(container.image);
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace oxlan::darize
