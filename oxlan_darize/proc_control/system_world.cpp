/*
 * Supplies the working parts of one context from the running system: children go through
 * run_process and start_process, programs are found on PATH, docker is driven as a command line,
 * and accounts come from the C library. system_context() builds the parts once, as statics that
 * refer to one another, so each must be made before those that use it. A docker request passes
 * from the engine through command() to the launcher, which adds the /proc root and starts the
 * child. The engine also keeps the outcome of its last probe, so later calls can be answered
 * without starting docker again.
 */
#include "proc_control/system_world.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "proc_control/engine_reach.hpp"
#include "proc_control/spawn.hpp"
#include "proc_info/process_table.hpp"

namespace oxlan::proc_control {

namespace fs = std::filesystem;
using common::EngineReadiness;
using common::ProcessOptions;
using common::ProcessResult;
using common::ProcessStatus;

SystemProcessLauncher::SystemProcessLauncher(fs::path proc_root) : proc_root_(std::move(proc_root)) {}

ProcessResult SystemProcessLauncher::run(const std::vector<std::string>& argv, const ProcessOptions& options) {
  return run_process(argv, options, proc_root_);
}

common::Expected<common::Subprocess> SystemProcessLauncher::start(const std::vector<std::string>& argv,
                                                                  const ProcessOptions& options) {
  return start_process(argv, options, proc_root_);
}

std::optional<std::string> SystemEnvironment::get(std::string_view name) const {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
  const char* value = std::getenv(std::string(name).c_str());
  // Unset gives nothing, while set but empty gives an empty string; home_dir tests for both.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// Static because PathLookup keeps a reference to it, which must stay good for as long as the
// lookup does.
const SystemEnvironment& process_environment() {
  static const SystemEnvironment environment;
  return environment;
}

}  // namespace

PathLookup::PathLookup() : environment_(process_environment()) {}

std::optional<fs::path> PathLookup::find(std::string_view program) const {
  return which(program, environment_);
}

DockerEngine::DockerEngine(common::ProcessLauncher& launcher, const common::ExecutableLookup& lookup)
    : launcher_(launcher), lookup_(lookup) {}

// Only the address of `environment` is kept, so it must outlive the engine. The shorter
// constructor leaves that pointer null, and ready() then goes straight to the probe.
DockerEngine::DockerEngine(common::ProcessLauncher& launcher, const common::ExecutableLookup& lookup,
                           const common::Environment& environment, fs::path home)
    : launcher_(launcher), lookup_(lookup), environment_(&environment), home_(std::move(home)) {}

bool DockerEngine::command_available() const {
  return lookup_.find("docker").has_value();
}

EngineReadiness DockerEngine::ready(std::chrono::milliseconds within) {
  // A docker command line without a running engine behind it cannot run anything: such a
  // machine runs tasks on the host, as one without docker does. One that does not answer in
  // time is told apart, so no one is sent to install what is there.
  within = std::min<std::chrono::milliseconds>(within, common::kEngineProbeCap);
  // Any answer but kNotAnswering is final. After a probe that timed out at 1000 ms, a caller with
  // 800 ms gets the remembered answer, while one with 1500 ms (if the cap allows it) probes again.
  if (ready_ && (*ready_ != EngineReadiness::kNotAnswering || within <= waited_)) return *ready_;
  const std::optional<fs::path> program = lookup_.find("docker");
  if (!program ||
      (environment_ != nullptr && !engine_could_answer(*program, *environment_, home_, "/var/run/docker.sock"))) {
    ready_ = EngineReadiness::kAbsent;
  } else if (within <= std::chrono::milliseconds::zero()) {
    // Returned without being remembered: no probe was made, so a later caller with time to spare
    // must still get one.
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
      // Every failure other than a timeout, a docker that could not start included, counts as
      // absent and is remembered as such.
      ready_ = info.succeeded() ? EngineReadiness::kReady : EngineReadiness::kAbsent;
    }
  }
  return *ready_;
}

ProcessResult DockerEngine::run(const std::vector<std::string>& args, const ProcessOptions& options) {
  return launcher_.run(command(args), options);
}

// {"ps", "-a"} becomes {"docker", "ps", "-a"}. The bare name is passed, not the path `lookup_`
// found, so it is looked up on PATH again at the start.
std::vector<std::string> DockerEngine::command(const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("docker");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

namespace {

// A look-up of the reentrant kind (getpwuid_r, getgrgid_r) with a buffer that grows while the
// entry does not fit.
template <typename Entry, typename Lookup>
std::optional<Entry> look_up(const Lookup& lookup, std::vector<char>& buffer) {
  Entry entry{};
  Entry* found = nullptr;
  // Sizes double from 1024 bytes up to 16 MiB (1 << 24); an entry that still does not fit is
  // reported as not found.
  for (buffer.resize(1024); buffer.size() <= (std::size_t{1} << 24); buffer.resize(buffer.size() * 2)) {
    const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) continue;
    // A lookup that finds no entry can return 0 and leave `found` null, so both are tested.
    if (error != 0 || found == nullptr) return std::nullopt;
    return entry;
  }
  return std::nullopt;
}

common::AccountDatabase::User user_of(const passwd& entry) {
  return {entry.pw_name != nullptr ? entry.pw_name : "", entry.pw_uid, entry.pw_gid};
}

}  // namespace

std::optional<common::AccountDatabase::User> SystemAccountDatabase::user(Id uid) const {
  // Declared out here because the strings of `entry` point into it: it must live until user_of has
  // read them.
  std::vector<char> buffer;
  const std::optional<passwd> entry =
      look_up<passwd>([uid](passwd* into, char* text, std::size_t size,
                            passwd** found) { return ::getpwuid_r(uid, into, text, size, found); },
                      buffer);
  if (!entry) return std::nullopt;
  return user_of(*entry);
}

std::optional<common::AccountDatabase::Group> SystemAccountDatabase::group(Id gid) const {
  std::vector<char> buffer;
  const std::optional<::group> entry =
      look_up<::group>([gid](::group* into, char* text, std::size_t size,
                             ::group** found) { return ::getgrgid_r(gid, into, text, size, found); },
                       buffer);
  if (!entry) return std::nullopt;
  Group answer{entry->gr_name != nullptr ? entry->gr_name : "", {}};
  // The member list ends with a null pointer, and the list itself may be null.
  for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member) {
    answer.members.emplace_back(*member);
  }
  return answer;
}

// Finds users by their primary group, whom the group's own member list, as read by group(), need
// not name.
std::vector<common::AccountDatabase::User> SystemAccountDatabase::users_of_group(Id gid) const {
  // The walk of the whole database has one cursor per process.
  static std::mutex walking;
  const std::lock_guard lock(walking);
  std::vector<User> users;
  ::setpwent();
  while (const passwd* entry = ::getpwent()) {
    if (entry->pw_gid == gid) users.push_back(user_of(*entry));
  }
  ::endpwent();
  return users;
}

fs::path home_dir(const common::Environment& environment) {
  // An empty HOME is treated as unset.
  if (const auto home = environment.get("HOME"); home && !home->empty()) return fs::path(*home);
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return fs::path(entry->pw_dir);
  }
  // No home at all: keep the per-user folder next to the working folder rather than in "/".
  std::error_code error;
  fs::path here = fs::current_path(error);
  return error ? fs::path(".") : here;
}

std::string host_node_name() {
  struct utsname name {};
  if (::uname(&name) != 0) return "";
  return name.nodename;
}

common::Context& system_context() {
  static SystemProcessLauncher launcher(proc_info::kSystemProcRoot);
  static SystemEnvironment environment;
  static PathLookup lookup(environment);
  static DockerEngine containers(launcher, lookup, environment, home_dir(environment));
  static common::SystemNameResolver resolver;
  static SystemAccountDatabase accounts;
  // The initializer of a static runs once, so the account database is registered only on the first
  // call, after `accounts` exists.
  static const bool accounts_in_use = [] {
    common::use_account_database(&accounts);
    return true;
  }();
  static_cast<void>(accounts_in_use);
  static common::Context context{launcher,
                                 lookup,
                                 containers,
                                 common::system_clock(),
                                 environment,
                                 common::UserPaths(home_dir(environment)),
                                 proc_info::kSystemProcRoot,
                                 &resolver,
                                 host_node_name()};
  return context;
}

}  // namespace oxlan::proc_control
