#pragma once
// Whether anything could answer the `docker` command line's engine probe, told without running
// it: asking a client that has no engine to reach costs a process start and the client's own
// start-up on every run that may use a container.

#include <filesystem>

#include "common/context.hpp"

namespace oxlan::proc_control {

// False only when the probe would surely find no engine: `docker_program` is a compiled client
// (a script or a podman link may answer on its own), no context is chosen (DOCKER_CONTEXT, or
// "currentContext" in the client's config.json under DOCKER_CONFIG or `home`/.docker), and
// DOCKER_HOST names no engine but a local socket path (`default_socket` when unset) where
// nothing exists. Anything unclear answers true: the probe is asked as before.
bool engine_could_answer(const std::filesystem::path& docker_program, const common::Environment& environment,
                         const std::filesystem::path& home, const std::filesystem::path& default_socket);

}  // namespace oxlan::proc_control
