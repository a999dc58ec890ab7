#pragma once
// The outside world as interfaces. A component never starts a process, looks up a program,
// asks the container engine, reads /proc, reads HOME or the clock by itself: it is handed a
// Context (or the one piece of it it needs) at construction. The command-line `main` builds
// the real one once (proc_control/system_world.hpp); tests build one of fakes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "common/name_resolver.hpp"
#include "common/process.hpp"

namespace oxlan::common {

// Starts outside programs (argument lists, never a shell).
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Runs to the end or the deadline; a program that cannot start is a result with that status.
  virtual ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) = 0;
  // Starts a child to be watched while it runs; a failure's error_code() is the ProcessStatus
  // (kNotFound or kStartFailed).
  virtual Expected<Subprocess> start(const std::vector<std::string>& argv, const ProcessOptions& options) = 0;
};

// Finds an executable by name (shutil.which).
class ExecutableLookup {
 public:
  virtual ~ExecutableLookup() = default;
  virtual std::optional<std::filesystem::path> find(std::string_view program) const = 0;
};

// What the container engine's readiness probe found.
enum class EngineReadiness {
  kReady,         // the command line exists and its engine answers
  kAbsent,        // no command line, or one whose engine says it cannot run anything
  kNotAnswering,  // the command line exists and its engine gave no answer in the time it had
};

// The longest the readiness probe ever waits.
inline constexpr std::chrono::seconds kEngineProbeCap{5};

// The container engine behind the `docker` command line. One readiness answer for everyone:
// the engine, the wizard and the status box all ask ready().
class ContainerEngine {
 public:
  virtual ~ContainerEngine() = default;
  // Whether the engine can run containers, waiting at most `within` (and kEngineProbeCap) for
  // its answer; a caller with no time left gets kNotAnswering unless the answer is known.
  virtual EngineReadiness ready(std::chrono::milliseconds within) = 0;
  // The same with the probe's whole time.
  EngineReadiness ready() { return ready(kEngineProbeCap); }
  // True when the command line exists, whether or not the engine answers.
  virtual bool command_available() const = 0;
  // Runs `docker ARGS...` (args without the leading "docker").
  virtual ProcessResult run(const std::vector<std::string>& args, const ProcessOptions& options) = 0;
  // The full argument list that runs `docker ARGS...`, for callers that watch the client.
  virtual std::vector<std::string> command(const std::vector<std::string>& args) const = 0;
};

// The process's environment variables, read by name.
class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; nullopt when it is not set (an empty value is set).
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The user and group databases (passwd and group, wherever the system keeps them), as far as
// the check of the user's own files asks them.
class AccountDatabase {
 public:
  // A user's or a group's number (uid_t and gid_t, which not every platform has).
  using Id = std::uint32_t;
  struct User {
    std::string name;
    Id uid = 0;
    Id group = 0;  // the primary group
  };
  struct Group {
    std::string name;
    std::vector<std::string> members;  // those listed; a user whose primary group it is may not be
  };
  virtual ~AccountDatabase() = default;
  virtual std::optional<User> user(Id uid) const = 0;
  virtual std::optional<Group> group(Id gid) const = 0;
  // Every user whose primary group is `gid`.
  virtual std::vector<User> users_of_group(Id gid) const = 0;
};

// The group that is `user`'s alone (a user private group): their primary group, when it bears
// their name, lists no other member and is no other user's primary group; none otherwise. Its
// write bit lets no one else write a file.
std::optional<AccountDatabase::Id> private_group(const AccountDatabase& accounts, AccountDatabase::Id user);

// Where temporary folders go: $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temporary_root(const Environment& environment);

// The per-user folder (~/.oxlan) and its fixed file names, from one home folder.
class UserPaths {
 public:
  explicit UserPaths(std::filesystem::path home);
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& oxlan_home() const { return oxlan_home_; }
  std::filesystem::path config() const { return oxlan_home_ / "config.json"; }
  std::filesystem::path threat_db() const { return oxlan_home_ / "threats.json"; }
  std::filesystem::path logs() const { return oxlan_home_ / "logs"; }
  std::filesystem::path quarantine() const { return oxlan_home_ / "quarantine"; }
  std::filesystem::path policies() const { return oxlan_home_ / "policies"; }
  std::filesystem::path feedback() const { return oxlan_home_ / "feedback"; }
  std::filesystem::path colony() const { return oxlan_home_ / "colony"; }

 private:
  std::filesystem::path home_;
  std::filesystem::path oxlan_home_;
};

// Everything a component may need of the outside world. Non-owning: whoever builds it keeps
// the pieces alive for as long as the context is used.
struct Context {
  ProcessLauncher& launcher;
  ExecutableLookup& lookup;
  ContainerEngine& containers;
  Clock& clock;
  const Environment& environment;
  UserPaths paths;
  std::filesystem::path proc_root;  // where the proc file system is mounted
  // Host names for network clients; none: only address literals and "localhost" resolve, so a
  // context of fakes never reaches the network's resolver.
  const NameResolver* resolver = nullptr;
  // This machine's network node name; empty where it has none (fresh colony identities then
  // carry "unknown").
  std::string host_name{};
};

// The folder of the running program (what `proc_root`/self/exe names), where the files that
// come with it live; empty when it cannot be told.
std::filesystem::path program_folder(const Context& context);

}  // namespace oxlan::common
