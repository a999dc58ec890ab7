#pragma once
// The real world behind the context's interfaces (common/context.hpp): the process launcher
// over spawn.hpp, the PATH look-up, the `docker` command line, the environment, and the
// per-user home folder. The command-line `main` builds the real context once with
// system_context() and hands it down; nothing else reaches for it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"

namespace oxlan::proc_control {

// Starts children through spawn.hpp; their processes are read from `proc_root`.
class SystemProcessLauncher : public common::ProcessLauncher {
 public:
  explicit SystemProcessLauncher(std::filesystem::path proc_root);
  common::ProcessResult run(const std::vector<std::string>& argv, const common::ProcessOptions& options) override;
  common::Expected<common::Subprocess> start(const std::vector<std::string>& argv,
                                             const common::ProcessOptions& options) override;

 private:
  std::filesystem::path proc_root_;
};

class SystemEnvironment : public common::Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

// Looks programs up on the PATH of `environment` (by default the process's own).
class PathLookup : public common::ExecutableLookup {
 public:
  PathLookup();
  explicit PathLookup(const common::Environment& environment) : environment_(environment) {}
  std::optional<std::filesystem::path> find(std::string_view program) const override;

 private:
  const common::Environment& environment_;
};

// The `docker` command line found through `lookup`, run through `launcher`. ready() asks
// `docker info` and remembers the answer for the life of the object; an engine that did not
// answer is asked again only by a caller that can wait longer than the last one did. Given the
// environment and home folder, it answers "absent" at once where nothing could answer.
class DockerEngine : public common::ContainerEngine {
 public:
  DockerEngine(common::ProcessLauncher& launcher, const common::ExecutableLookup& lookup);
  DockerEngine(common::ProcessLauncher& launcher, const common::ExecutableLookup& lookup,
               const common::Environment& environment, std::filesystem::path home);
  using ContainerEngine::ready;
  common::EngineReadiness ready(std::chrono::milliseconds within) override;
  bool command_available() const override;
  common::ProcessResult run(const std::vector<std::string>& args, const common::ProcessOptions& options) override;
  std::vector<std::string> command(const std::vector<std::string>& args) const override;

 private:
  common::ProcessLauncher& launcher_;
  const common::ExecutableLookup& lookup_;
  const common::Environment* environment_ = nullptr;
  std::filesystem::path home_;
  std::optional<common::EngineReadiness> ready_;
  // How long the probe that found no answer waited.
  std::chrono::milliseconds waited_{0};
};

// The user and group databases as the C library reads them (files, or whatever the name service
// switch names).
class SystemAccountDatabase : public common::AccountDatabase {
 public:
  std::optional<User> user(Id uid) const override;
  std::optional<Group> group(Id gid) const override;
  std::vector<User> users_of_group(Id gid) const override;
};

// The user's home folder: `environment`'s HOME, else the password database, else the working
// folder (never "/").
std::filesystem::path home_dir(const common::Environment& environment);

// The host's network node name (uname), empty where there is none.
std::string host_node_name();

// The process's real world (PATH, HOME, /proc, the system clock, the environment); made on
// first use, when the checks of the user's own files are also given the account databases.
common::Context& system_context();

}  // namespace oxlan::proc_control
